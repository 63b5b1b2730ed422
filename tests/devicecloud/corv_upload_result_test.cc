// The form upload's result codes and record fields on every path: statuses, missing and
// unreadable files, network faults, time-outs, refused arguments and oversized forms.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "devicecloud/corv_upload_seam.h"
#include "devicecloud/ghttp_test_seam.h"
#include "tests/devicecloud/corv_upload_fixture.h"

namespace {

// Drives the upload calls into each kind of failure and checks the return code together with the
// record. The codes are 0 for status 200, -1 for refused arguments, -2 for a missing file, -3 for
// an unusable file or oversized fields, -4 for lack of memory, -5 for a failed exchange or refused
// endpoint and -6 for any other status tried. Refused arguments leave the record as it was, while
// other failures before sending clear it except for the error text. The time-out, allocator and
// log hooks outlast the call they are set for, so each test resets them after use.
const char* kParams[] = {"o", "1", "d", "2", "s", "3", "c", "4"};

// Asserts the fields that a failure before any exchange leaves zero.
void ExpectNothingButError(const CorvPutret& r, const char* error) {
    EXPECT_STREQ(r.error, error);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.isTimeout, 0);
    EXPECT_STREQ(r.reqid, "");
    // An empty sentReqid tells these failures from network ones, where the id is filled in even if
    // the connection was refused.
    EXPECT_STREQ(r.sentReqid, "");
    EXPECT_EQ(r.body, nullptr);
}

TEST_F(CorvUploadTest, StatusOtherThan200FailsWithTheResponse) {
    struct Case {
        int status;
        std::string body;
        const char* reqid;  // null: no X-Reqid header
        int result;
        const char* kept;
    };
    // The 20-character id must come back as its first 16, ABCDEFGHIJKLMNOP, while "short" stays
    // whole. The 200 row sends an id too but expects an empty reqid.
    for (const Case& c :
         std::vector<Case>{{200, "ok", "ABCDEFGHIJKLMNOPQRST", 0, ""},
                           {201, "created", "ABCDEFGHIJKLMNOPQRST", -6, "ABCDEFGHIJKLMNOP"},
                           {204, "", "short", -6, "short"},
                           {404, "{\"error\":\"no bucket\"}", nullptr, -6, ""},
                           {500, "busy", "ABCDEFGHIJKLMNOPQRST", -6, "ABCDEFGHIJKLMNOP"}}) {
        SCOPED_TRACE(c.status);
        raw_http_server server;
        raw_http_reply reply = raw_http_reply::with_status(c.status, c.body);
        if (c.reqid != nullptr)
            reply.headers = {{"X-Reqid", c.reqid}};
        server.push_reply(reply);
        std::string path = WriteFile("seg.ts", "bytes");
        CorvPutret r{};
        EXPECT_EQ(CorvUploadFile(path.c_str(), server.url("/").c_str(), "tok", "key", kParams, 8,
                                 nullptr, &r),
                  c.result);
        EXPECT_EQ(r.code, c.status);
        EXPECT_STREQ(r.reqid, c.kept);
        EXPECT_TRUE(IsDrawnText(r.sentReqid));
        EXPECT_STREQ(r.error, "");
        // An empty response body, as in the 204 row, leaves the pointer null rather than pointing
        // to an empty string.
        if (c.result == 0 || c.body.empty()) {
            EXPECT_EQ(r.body, nullptr);  // a success never reads the response
        } else {
            ASSERT_NE(r.body, nullptr);
            EXPECT_STREQ(r.body, c.body.c_str());
        }
        CorvFreePutret(&r);
        EXPECT_EQ(r.body, nullptr);
        CorvFreePutret(&r);  // a second release does nothing
    }
}

TEST_F(CorvUploadTest, ChunkedErrorResponseBodyIsKeptWhole) {
    raw_http_reply reply = raw_http_reply::with_status(400, std::string(100, 'e') + "end");
    // The chunk framing must be stripped and the pieces joined, so that the record holds just the
    // 103 characters of text.
    reply.chunked = true;
    server_.push_reply(reply);
    std::string path = WriteFile("seg.ts", "bytes");
    EXPECT_EQ(CorvUploadFile2(path.c_str(), server_.url("/").c_str(), "tok", "k", nullptr, &ret_),
              -6);
    ASSERT_NE(ret_.body, nullptr);
    EXPECT_EQ(std::string(ret_.body), std::string(100, 'e') + "end");
    CorvFreePutret(&ret_);
}

TEST_F(CorvUploadTest, FileThatCannotBeReadFailsBeforeSending) {
    std::string missing = dir_.file("missing.ts");
    EXPECT_EQ(CorvUploadFile(missing.c_str(), server_.url("/").c_str(), "tok", "k", kParams, 8,
                             nullptr, &ret_),
              -2);
    ExpectNothingButError(ret_, "No such file or directory");

    // The directory itself serves as a path that exists but cannot be read as a file, which gives
    // -3 instead of -2 and a fixed text instead of the system's.
    EXPECT_EQ(CorvUploadFile(dir_.path().c_str(), server_.url("/").c_str(), "tok", "k", kParams, 8,
                             nullptr, &ret_),
              -3);
    ExpectNothingButError(ret_, "read file error");
    EXPECT_EQ(server_.connection_count(), 0u);
}

// A file the service may read but not write is not uploaded. Root writes anything, so as
// root the upload runs in a child that has given up root.
TEST_F(CorvUploadTest, ReadOnlyFileIsReadFileError) {
    std::string path = WriteFile("ro.ts", "bytes");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    if (geteuid() != 0) {
        EXPECT_EQ(
            CorvUploadFile2(path.c_str(), server_.url("/").c_str(), "tok", "k", nullptr, &ret_),
            -3);
        ExpectNothingButError(ret_, "read file error");
        return;
    }
    // The child must still be able to pass through the directory after giving up root; otherwise
    // the failure could come from the path and not from the file's mode.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    std::string url = server_.url("/");
    // Test failures recorded in the child would not reach the parent, so the child reports by exit
    // status: 0 for the expected result, 1 for a wrong one, 2 if it could not give up root.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because once the user is no longer root the group cannot be
        // changed. Leaving through _exit skips the destructors of the fixture, which belongs to
        // the parent.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        CorvPutret r{};
        int rc = CorvUploadFile2(path.c_str(), url.c_str(), "tok", "k", nullptr, &r);
        _exit(rc == -3 && std::strcmp(r.error, "read file error") == 0 && r.code == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "cannot give up root here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(CorvUploadTest, NetworkFailuresCarryTheSystemText) {
    struct Case {
        const char* name;
        RawHttpFault fault;
        const char* text;
    };
    // A reset is reported with the system's text, while a connection closed without a reply gets
    // the fixed "Unknown Error." and is not counted as a time-out.
    for (const Case& c : {Case{"reset", RawHttpFault::kReset, "Connection reset by peer"},
                          Case{"closed", RawHttpFault::kCloseWithoutReply, "Unknown Error."}}) {
        SCOPED_TRACE(c.name);
        raw_http_server server;
        server.push_reply(raw_http_reply::with_fault(c.fault));
        std::string path = WriteFile("seg.ts", "bytes");
        CorvPutret r{};
        EXPECT_EQ(CorvUploadFile(path.c_str(), server.url("/").c_str(), "tok", "k", kParams, 8,
                                 nullptr, &r),
                  -5);
        EXPECT_STREQ(r.error, c.text);
        EXPECT_EQ(r.isTimeout, 0);
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(IsDrawnText(r.sentReqid));
    }
    // Nothing listens once the server is gone.
    std::string url;
    {
        // This server lives just long enough to supply a port, so that connecting to it afterwards
        // is refused.
        raw_http_server gone;
        url = gone.url("/");
    }
    std::string path = WriteFile("seg.ts", "bytes");
    EXPECT_EQ(CorvUploadFile(path.c_str(), url.c_str(), "tok", "k", kParams, 8, nullptr, &ret_),
              -5);
    EXPECT_STREQ(ret_.error, "Connection refused");
    EXPECT_TRUE(IsDrawnText(ret_.sentReqid));
}

TEST_F(CorvUploadTest, CutShortResponseStillYieldsItsReqidAndBody) {
    raw_http_reply reply = raw_http_reply::with_status(500, "partial");
    // The reply announces 100 bytes but carries 7, so the exchange fails with -5 rather than -6
    // and code stays 0 despite the status 500. The 19-character id is cut to 16.
    reply.headers = {{"X-Reqid", "cut-short-reqid-xyz"}, {"Content-Length", "100"}};
    server_.push_reply(reply);
    std::string path = WriteFile("seg.ts", "bytes");
    EXPECT_EQ(CorvUploadFile2(path.c_str(), server_.url("/").c_str(), "tok", "k", nullptr, &ret_),
              -5);
    EXPECT_EQ(ret_.code, 0);
    EXPECT_STREQ(ret_.reqid, "cut-short-reqid-");
    ASSERT_NE(ret_.body, nullptr);
    EXPECT_STREQ(ret_.body, "partial");
    CorvFreePutret(&ret_);
}

TEST_F(CorvUploadTest, SilentServerIsATimeout) {
    server_.push_reply(raw_http_reply::with_fault(RawHttpFault::kNeverReply));
    // A short limit keeps the wait for the silent server brief. It is set back to 0 before the
    // checks so that it does not reach later tests.
    ghttp_set_default_timeout_for_test(200);
    std::string path = WriteFile("seg.ts", "bytes");
    int rc = CorvUploadFile(path.c_str(), server_.url("/").c_str(), "tok", "k", kParams, 8, nullptr,
                            &ret_);
    ghttp_set_default_timeout_for_test(0);
    EXPECT_EQ(rc, -5);
    EXPECT_EQ(ret_.isTimeout, 1);
    EXPECT_EQ(std::string(ret_.error).rfind("ghttp_process timeout[", 0), 0u) << ret_.error;
    EXPECT_EQ(ret_.error[std::strlen(ret_.error) - 1], ']');
    EXPECT_EQ(ret_.code, 0);
    EXPECT_STREQ(ret_.reqid, "");
    EXPECT_EQ(ret_.body, nullptr);
    EXPECT_TRUE(IsDrawnText(ret_.sentReqid));
}

TEST_F(CorvUploadTest, RefusedEndpointSendsNothing) {
    std::string path = WriteFile("seg.ts", "bytes");
    // The address is the live server's own, so an attempt to connect despite the scheme would show
    // in the connection count.
    std::string ftp = "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/";
    EXPECT_EQ(CorvUploadFile(path.c_str(), ftp.c_str(), "tok", "k", kParams, 8, nullptr, &ret_),
              -5);
    ExpectNothingButError(ret_, "ghttp_set_uri failed");
    EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(CorvUploadTest, RefusedArgumentsLeaveTheRecordUntouched) {
    std::string path = WriteFile("seg.ts", "bytes");
    std::string url = server_.url("/");
    const char* nullValue[] = {"o", nullptr};
    CorvPutret r;
    // The fill pattern reveals a write to the record even if it only stores zeros.
    std::memset(&r, 0x5a, sizeof r);
    r.body = nullptr;
    CorvPutret before = r;
    EXPECT_EQ(CorvUploadFile(path.c_str(), url.c_str(), nullptr, "k", nullptr, 0, nullptr, &r), -1);
    EXPECT_EQ(CorvUploadFile(nullptr, url.c_str(), "tok", "k", nullptr, 0, nullptr, &r), -1);
    EXPECT_EQ(
        CorvUploadBuffer(nullptr, 0, url.c_str(), "tok", "k", nullptr, 0, nullptr, 0, nullptr, &r),
        -1);
    EXPECT_EQ(
        CorvUploadBuffer("x", -1, url.c_str(), "tok", "k", nullptr, 0, nullptr, 0, nullptr, &r),
        -1);
    // A null value inside a pair refuses the whole call; the pair is not skipped or sent empty.
    EXPECT_EQ(CorvUploadFile(path.c_str(), url.c_str(), "tok", "k", nullValue, 2, nullptr, &r), -1);
    EXPECT_EQ(CorvUploadFile(path.c_str(), nullptr, "tok", "k", nullptr, 0, nullptr, &r), -1);
    EXPECT_EQ(CorvUploadFile(path.c_str(), url.c_str(), "tok", "k", nullptr, 0, nullptr, nullptr),
              -1);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
    EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(CorvUploadTest, FieldsBeyondTheReservedRoomAreRefused) {
    std::string path = WriteFile("seg.ts", "bytes");
    std::string url = server_.url("/");
    // 46 + 94 (token) + 93 (file part) + 4887 = 5120 exactly fits; one more byte does not.
    std::string fits(5120 - 46 - 94 - 93, 't');
    // The five bytes of the file are not part of the sum: only the fields and the framing count
    // against the 5120.
    EXPECT_EQ(CorvUploadFile2(path.c_str(), url.c_str(), fits.c_str(), nullptr, nullptr, &ret_), 0);
    std::string tooLong = fits + "t";
    EXPECT_EQ(CorvUploadFile2(path.c_str(), url.c_str(), tooLong.c_str(), nullptr, nullptr, &ret_),
              -3);
    // The record still held code 200 from the upload before, so the zeros checked here show that
    // it was cleared.
    ExpectNothingButError(ret_, "form fields too large");
    // The buffer variant keeps head and tail within 1636 bytes.
    std::string bufferFits(1636 - 46 - 94 - 93, 't');
    // The limit leaves 1636 - 46 - 94 - 93 = 1403 characters for the token, and the one byte of
    // data is again not counted.
    EXPECT_EQ(CorvUploadBuffer("b", 1, url.c_str(), bufferFits.c_str(), nullptr, nullptr, 0,
                               nullptr, 0, nullptr, &ret_),
              0);
    std::string bufferTooLong = bufferFits + "t";
    EXPECT_EQ(CorvUploadBuffer("b", 1, url.c_str(), bufferTooLong.c_str(), nullptr, nullptr, 0,
                               nullptr, 0, nullptr, &ret_),
              -3);
    ExpectNothingButError(ret_, "form fields too large");
    // The two uploads that fit account for both connections; the refused ones did not connect.
    EXPECT_EQ(server_.connection_count(), 2u);
}

// Fails whatever size is asked for, so the upload runs out of memory at its first request.
void* FailingAlloc(size_t, bool) {
    return nullptr;
}

TEST_F(CorvUploadTest, MissingMemoryFailsWithoutSending) {
    std::string path = WriteFile("seg.ts", "bytes");
    std::string url = server_.url("/");
    CorvUploadSetAllocatorForTest(FailingAlloc);
    int fileRc = CorvUploadFile2(path.c_str(), url.c_str(), "tok", "k", nullptr, &ret_);
    // The next call overwrites ret_, so the first record is copied for the checks made after the
    // allocator is restored.
    CorvPutret fileRet = ret_;
    int bufferRc =
        CorvUploadBuffer("b", 1, url.c_str(), "tok", "k", nullptr, 0, nullptr, 0, nullptr, &ret_);
    CorvUploadSetAllocatorForTest(nullptr);
    EXPECT_EQ(fileRc, -4);
    ExpectNothingButError(fileRet, "body memory allocation failed");
    EXPECT_EQ(bufferRc, -4);
    ExpectNothingButError(ret_, "body memory allocation failed");
    EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(CorvUploadTest, LogCallbackHearsFailuresButNeverTheToken) {
    // Static because a lambda passed as a plain function pointer cannot capture, and cleared
    // because a static keeps its lines if the test runs again in the same process.
    static std::vector<std::string> heard;
    heard.clear();
    CorvGhttpSetLog([](const char* text) { heard.emplace_back(text); });
    server_.push_reply(raw_http_reply::with_status(403, "denied"));
    std::string path = WriteFile("seg.ts", "bytes");
    const char* token = "SECRET-TOKEN-VALUE";
    EXPECT_EQ(CorvUploadFile2(path.c_str(), server_.url("/").c_str(), token, "k", nullptr, &ret_),
              -6);
    CorvFreePutret(&ret_);  // the next upload zero-fills the record
    EXPECT_EQ(CorvUploadFile2(dir_.file("none").c_str(), server_.url("/").c_str(), token, "k",
                              nullptr, &ret_),
              -2);
    CorvGhttpSetLog(nullptr);
    CorvGhttpLogger("after removal");  // no callback: nothing happens
    // One line for each failed upload, the -6 and the -2. A third would mean that the text logged
    // after removal was still heard.
    ASSERT_EQ(heard.size(), 2u);
    for (const std::string& line : heard)
        EXPECT_EQ(line.find(token), std::string::npos) << line;
    CorvFreePutret(&ret_);
}

}  // namespace
