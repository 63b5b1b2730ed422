// The ghttp client sending a body piece read from a file: the bytes on the wire, the early
// end of a transfer whose file changes while it is sent, and the time budget of large bodies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "common/unique_fd.h"
#include "devicecloud/ghttp.h"
#include "devicecloud/ghttp_request.h"
#include "devicecloud/ghttp_request_ptr.h"
#include "devicecloud/ghttp_test_seam.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::seconds;

using request_ptr = ghttp_request_ptr;

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

// Posts head + the file at path (announced as fileLen bytes) + tail to server.
ghttp_status PostFile(raw_http_server& server, const std::string& path, long long fileLen,
                      request_ptr& req) {
    unique_fd file(::open(path.c_str(), O_RDWR));
    EXPECT_GE(file.get(), 0);
    req.reset(ghttp_request_new());
    EXPECT_EQ(ghttp_set_uri(req.get(), server.url("/up").c_str()), 0);
    ghttp_set_type(req.get(), ghttp_type_post);
    EXPECT_EQ(ghttp_set_body_file3(req.get(), "HEAD", 4, file.get(), fileLen, "TAIL", 4), 0);
    EXPECT_EQ(ghttp_prepare(req.get()), 0);
    return ghttp_process(req.get());
}

TEST(GhttpBodyFile, FileGoesOutBetweenHeadAndTail) {
    // Sizes around libcurl's send steps, so a step ends inside and at the end of the file.
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{512 * 1024 - 4}, size_t{3 * 1024 * 1024 + 5}}) {
        SCOPED_TRACE(size);
        temp_dir dir;
        std::string content = Pattern(size);
        std::ofstream(dir.file("f"), std::ios::binary) << content;
        raw_http_server server;
        request_ptr req;
        ASSERT_EQ(PostFile(server, dir.file("f"), static_cast<long long>(size), req), ghttp_done);
        EXPECT_EQ(ghttp_body_file_failed(req.get()), 0);
        ASSERT_TRUE(server.wait_for_requests(1, seconds(5)));
        raw_http_request got = server.requests()[0];
        EXPECT_TRUE(got.complete);
        EXPECT_EQ(got.header("Content-Length"), std::to_string(size + 8));
        EXPECT_TRUE(got.body == "HEAD" + content + "TAIL");
    }
}

// What the hook does to the file in the middle of the send, through its descriptor.
enum class Change { kNone, kGrow, kShrink, kUnreadable };
Change g_change = Change::kNone;
int g_directory_fd = -1;

void ChangeFileOnce(int fd, int64_t bytesRead) {
    Change change = g_change;
    g_change = Change::kNone;
    struct stat st;
    ::fstat(fd, &st);
    switch (change) {
        case Change::kNone:
            break;
        case Change::kGrow:
            ASSERT_EQ(::pwrite(fd, "more", 4, st.st_size), 4);
            break;
        case Change::kShrink:
            ASSERT_EQ(::ftruncate(fd, bytesRead + 10), 0);
            break;
        case Change::kUnreadable:
            ASSERT_GE(::dup2(g_directory_fd, fd), 0);  // reads now fail with EISDIR
            break;
    }
}

TEST(GhttpBodyFile, FileThatChangesWhileSentEndsTheBodyEarly) {
    struct Case {
        const char* name;
        Change change;
        long long announced;  // the length announced for a file of kSize bytes
    };
    const size_t kSize = 2 * 1024 * 1024;
    const Case cases[] = {
        {"grows", Change::kGrow, kSize},
        {"shrinks", Change::kShrink, kSize},
        {"cannot be read", Change::kUnreadable, kSize},
        {"was shorter than announced", Change::kNone, kSize + 1},
        {"was longer than announced", Change::kNone, kSize - 1},
    };
    temp_dir dir;
    unique_fd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    g_directory_fd = directory.get();
    ghttp_set_body_file_hook_for_test(ChangeFileOnce);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir.file("f"), std::ios::binary | std::ios::trunc) << Pattern(kSize);
        g_change = c.change;
        raw_http_server server;
        request_ptr req;
        EXPECT_EQ(PostFile(server, dir.file("f"), c.announced, req), ghttp_error);
        EXPECT_EQ(ghttp_body_file_failed(req.get()), 1);
        EXPECT_EQ(ghttp_is_timeout(req.get()), 0);
        ASSERT_TRUE(server.wait_for_requests(1, seconds(5)));
        raw_http_request got = server.requests()[0];
        EXPECT_FALSE(got.complete);
        EXPECT_EQ(got.header("Content-Length"), std::to_string(c.announced + 8));
        EXPECT_LT(got.body.size(), static_cast<size_t>(c.announced + 8));
        EXPECT_EQ(got.body.find("TAIL"), std::string::npos);
    }
    ghttp_set_body_file_hook_for_test(nullptr);
}

TEST(GhttpBodyFile, BadArgumentsAreRefused) {
    request_ptr req(ghttp_request_new());
    EXPECT_EQ(ghttp_set_body_file3(req.get(), "h", 1, -1, 0, "t", 1), -1);
    EXPECT_EQ(ghttp_set_body_file3(req.get(), "h", 1, 0, -1, "t", 1), -1);
    EXPECT_EQ(ghttp_set_body_file3(req.get(), nullptr, 1, 0, 0, "t", 1), -1);
    EXPECT_EQ(ghttp_set_body_file3(nullptr, "h", 1, 0, 0, "t", 1), -1);
    EXPECT_EQ(ghttp_body_file_failed(nullptr), 0);
}

TEST(GhttpBodyFile, BudgetGrowsWithTheBodyIn64Bits) {
    struct Case {
        uint64_t body;
        int64_t budget;
    };
    const uint64_t kGiB = uint64_t{1} << 30;
    for (const Case& c : {Case{0, 15000}, Case{262143, 15000}, Case{262144, 20300},
                          Case{3 * kGiB, 15000 + 12288 * int64_t{5300}},
                          Case{1024 * kGiB, 15000 + 4194304 * int64_t{5300}}}) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(ghttp_transfer_budget_ms(10000, c.body, 0), c.budget);
    }
}

// Under a send cap each full 262144 bytes get 1.5 times the capped sending time, never less
// than 5300 ms.
TEST(GhttpBodyFile, BudgetGrowsWithTheSendCap) {
    struct Case {
        int64_t kbps;
        uint64_t body;
        int64_t budget;
    };
    for (const Case& c : {Case{2048, 262144 * 4, 15000 + 4 * 5300},  // 187.5 ms a step: 5300
                          Case{72, 262144, 15000 + 5334},            // 5333.3 ms, rounded up
                          Case{32, 262144 * 2, 15000 + 2 * 12000},   // 8 s a step
                          Case{1, 262144 + 1000, 15000 + 384000},    // the rest gets nothing
                          Case{32, 262143, 15000}}) {
        SCOPED_TRACE(c.kbps);
        EXPECT_EQ(ghttp_transfer_budget_ms(10000, c.body, c.kbps), c.budget);
    }
}

}  // namespace
