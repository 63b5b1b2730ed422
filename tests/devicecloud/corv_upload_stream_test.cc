// The file variants send the file's bytes from disk while the body goes out: a large file
// arrives whole with the announced length, a file past 2 GiB announces its full length, and
// a file that changes while it is sent (also in place, keeping its length) is never taken as a
// whole object.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "devicecloud/ghttp_test_seam.h"
#include "tests/devicecloud/corv_upload_fixture.h"
#include "tests/devicecloud/counting_http_sink.h"

namespace {

const char* kParams[] = {"o", "1700000000000", "d", "5000", "s", "c2Vzcw==", "c", "Y2gx"};
const std::string kToken = "AK:c2lnbmF0dXJl:eyJzY29wZSI6ImIifQ==";

std::vector<form_field> ServiceFields(const std::string& file) {
    return {{"token", kToken},
            {"key", "k"},
            {"x-vr-meta-o", "1700000000000"},
            {"x-vr-meta-d", "5000"},
            {"x-vr-meta-s", "c2Vzcw=="},
            {"x-vr-meta-c", "Y2gx"},
            {"file", file}};
}

// The expected body around a file part left empty: everything before its bytes, and after.
void SplitAroundFile(const std::string& boundary, std::string* head, std::string* tail) {
    std::string empty = ExpectedFormBody(boundary, ServiceFields(""));
    *tail = empty.substr(empty.size() - 48);
    *head = empty.substr(0, empty.size() - 48);
}

std::string BoundaryIn(const std::string& head) {
    const std::string prefix = "boundary=";
    size_t at = head.find(prefix);
    return at == std::string::npos ? "" : head.substr(at + prefix.size(), 40);
}

std::string HeaderIn(const std::string& head, const std::string& name) {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    size_t from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
}

TEST_F(CorvUploadTest, LargeFileArrivesWholeWithItsLength) {
    const size_t kSize = 64u << 20;
    std::string path = dir_.file("1700000000000_1700000005000_dev1.ts");
    {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::mt19937_64 random(42);
        std::string chunk(1 << 20, '\0');
        for (size_t written = 0; written < kSize; written += chunk.size()) {
            for (size_t i = 0; i < chunk.size(); i += 8) {
                uint64_t r = random();
                std::memcpy(&chunk[i], &r, 8);
            }
            ASSERT_EQ(std::fwrite(chunk.data(), 1, chunk.size(), out), chunk.size());
        }
        ASSERT_EQ(std::fclose(out), 0);
    }
    counting_http_sink sink;
    ASSERT_EQ(CorvUploadFile(path.c_str(), sink.url("/").c_str(), kToken.c_str(), "k", kParams, 8,
                             nullptr, &ret_),
              0)
        << ret_.error;
    ASSERT_TRUE(sink.wait_done(std::chrono::seconds(30)));

    std::string head, tail;
    SplitAroundFile(BoundaryIn(sink.head), &head, &tail);
    uint64_t want = Fnv1a(kFnvStart, head.data(), head.size());
    {
        std::FILE* in = std::fopen(path.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        std::string chunk(1 << 20, '\0');
        size_t n;
        while ((n = std::fread(chunk.data(), 1, chunk.size(), in)) > 0)
            want = Fnv1a(want, chunk.data(), n);
        std::fclose(in);
    }
    want = Fnv1a(want, tail.data(), tail.size());
    uint64_t length = head.size() + kSize + tail.size();
    EXPECT_EQ(length, FormulaLength(ServiceFields(std::string())) + kSize);
    EXPECT_EQ(HeaderIn(sink.head, "Content-Length"), std::to_string(length));
    EXPECT_EQ(sink.body_bytes, length);
    EXPECT_EQ(sink.body_digest, want);
}

// A sparse file of 3 GiB: the server takes the head and the first MiB, then closes. The
// request announced the whole length, began with the expected fields, and the file stays.
TEST_F(CorvUploadTest, FileBeyondTwoGibAnnouncesItsWholeLength) {
    const int64_t kSize = int64_t{3} << 30;
    std::string path = WriteFile("big.ts", "");
    ASSERT_EQ(truncate(path.c_str(), kSize), 0);
    raw_http_reply cut = raw_http_reply::with_fault(RawHttpFault::kCloseMidBody);
    cut.close_after_body_bytes = 1 << 20;
    server_.push_reply(cut);
    EXPECT_EQ(CorvUploadFile(path.c_str(), server_.url("/").c_str(), kToken.c_str(), "k", kParams,
                             8, nullptr, &ret_),
              -5);
    raw_http_request got = OnlyRequest();
    std::string head, tail;
    SplitAroundFile(BoundaryOf(got), &head, &tail);
    EXPECT_EQ(got.header("Content-Length"),
              std::to_string(FormulaLength(ServiceFields("")) + kSize));
    EXPECT_EQ(got.body.substr(0, head.size()), head);
    EXPECT_EQ(got.body.size(), size_t{1} << 20);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
    CorvFreePutret(&ret_);
}

enum class Change { kGrow, kShrink, kUnreadable, kRewrite };
Change g_change;
bool g_changed;
int g_directory_fd = -1;

// Changes the file once, after the first step of its bytes was read.
void ChangeFileOnce(int fd, int64_t bytesRead) {
    if (g_changed)
        return;
    g_changed = true;
    struct stat st;
    ::fstat(fd, &st);
    switch (g_change) {
        case Change::kGrow:
            ASSERT_EQ(::pwrite(fd, "late", 4, st.st_size), 4);
            break;
        case Change::kShrink:
            ASSERT_EQ(::ftruncate(fd, bytesRead), 0);
            break;
        case Change::kUnreadable:
            ASSERT_GE(::dup2(g_directory_fd, fd), 0);  // reads now fail with EISDIR
            break;
        case Change::kRewrite:
            ASSERT_EQ(::pwrite(fd, "late", 4, 0), 4);  // bytes already sent, length kept
            break;
    }
}

TEST_F(CorvUploadTest, FileChangingWhileSentIsReadFileErrorAndStays) {
    struct Case {
        const char* name;
        Change change;
        size_t sizeAfter;
        bool cutShort;  // the transfer is abandoned before the body is complete
    };
    const size_t kSize = 3u << 20;
    const Case cases[] = {{"grows", Change::kGrow, kSize + 4, true},
                          {"shrinks", Change::kShrink, 0, true},
                          {"cannot be read", Change::kUnreadable, kSize, true},
                          {"rewritten in place", Change::kRewrite, kSize, false}};
    int directory = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    g_directory_fd = directory;
    ghttp_set_body_file_hook_for_test(ChangeFileOnce);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = WriteFile("seg.ts", std::string(kSize, 'x'));
        // An hour old, so that any write now gives it another modification time.
        const timespec old[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
        g_change = c.change;
        g_changed = false;
        raw_http_server server;
        ret_ = CorvPutret{};
        EXPECT_EQ(CorvUploadFile(path.c_str(), server.url("/").c_str(), kToken.c_str(), "k",
                                 kParams, 8, nullptr, &ret_),
                  -3);
        EXPECT_STREQ(ret_.error, "read file error");
        EXPECT_EQ(ret_.code, 0);
        EXPECT_STREQ(ret_.sentReqid, "");
        EXPECT_EQ(ret_.body, nullptr);
        ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
        raw_http_request got = server.requests()[0];
        EXPECT_EQ(got.complete, !c.cutShort);
        if (c.cutShort) {
            EXPECT_LT(got.body.size(), std::stoull(got.header("Content-Length")));
        }
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        if (c.change != Change::kShrink) {
            EXPECT_EQ(static_cast<size_t>(st.st_size), c.sizeAfter);
        }
    }
    ghttp_set_body_file_hook_for_test(nullptr);
    ::close(directory);
}

}  // namespace
