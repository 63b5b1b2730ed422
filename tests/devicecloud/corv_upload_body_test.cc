// The form upload's body, headers and result record on success, checked byte for byte
// against a real loopback server and parsed by an independent multipart parser.
#include <httplib.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/devicecloud/corv_upload_fixture.h"
#include "tests/support/httplib_serving.h"

namespace {

// Each test uploads to a loopback server and compares what arrives with a body rebuilt from a
// field list. The boundary differs between uploads, so the raw checks first take it from the
// received Content-Type and then build the expected bytes around it. The first two tests send the
// same parameters and share one expected list: one compares raw bytes, the other lets httplib take
// the form apart. The last walks a table of form shapes, each with a server of its own.
const std::string kToken = "AK:c2lnbmF0dXJl:eyJzY29wZSI6ImIifQ==";
const std::string kKey = "app/Y2gx/c2Vzcw==/1700000000000-1700000005000.ts";
// Names and values alternate in one flat list, so the count handed to the upload is 8 for four
// pairs. The form puts x-vr-meta- before each name: o goes out as x-vr-meta-o.
const char* kServiceParams[] = {"o", "1700000000000", "d", "5000", "s", "c2Vzcw==", "c", "Y2gx"};
// Bytes that would confuse a sloppy writer: NUL, CRLF and a delimiter look-alike.
const std::string kSegment = std::string("\x47\x00\x11\r\n--\r\n\xff", 10) + std::string(3000, 'T');

// The seven fields the service call sends for the parameters above, in their order.
std::vector<form_field> service_fields() {
    // The order is part of the check, since the expected body is joined in list order. The file
    // entry has no MIME type, so its part must carry no Content-Type line.
    return {{"token", kToken},
            {"key", kKey},
            {"x-vr-meta-o", "1700000000000"},
            {"x-vr-meta-d", "5000"},
            {"x-vr-meta-s", "c2Vzcw=="},
            {"x-vr-meta-c", "Y2gx"},
            {"file", kSegment}};
}

TEST_F(CorvUploadTest, ServiceCallSendsSevenFieldsByteForByte) {
    std::string path = WriteFile("1700000000000_1700000005000_dev1.ts", kSegment);
    int rc = CorvUploadFile(path.c_str(), server_.url("/").c_str(), kToken.c_str(), kKey.c_str(),
                            kServiceParams, 8, nullptr, &ret_);
    ASSERT_EQ(rc, 0) << ret_.error;

    raw_http_request got = OnlyRequest();
    std::string boundary = BoundaryOf(got);
    // 24 fixed characters plus 16 drawn ones. The size is asserted first because substr(24) throws
    // on a string shorter than 24.
    ASSERT_EQ(boundary.size(), 40u);
    EXPECT_EQ(boundary.substr(0, 24), "--------CORVFormBoundary");
    EXPECT_TRUE(IsDrawnText(boundary.substr(24))) << boundary;

    const std::vector<form_field> fields = service_fields();
    EXPECT_EQ(got.body, ExpectedFormBody(boundary, fields));
    EXPECT_EQ(got.body.size(), FormulaLength(fields));
    EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
    EXPECT_EQ(got.method, "POST");
    // The upload's own headers go out in its order: Content-Type, then X-Reqid.
    EXPECT_LT(got.raw.find("Content-Type: multipart"), got.raw.find("X-Reqid: "));

    EXPECT_EQ(got.header("X-Reqid"), ret_.sentReqid);
    EXPECT_TRUE(IsDrawnText(ret_.sentReqid));
    EXPECT_NE(boundary.substr(24), ret_.sentReqid);  // two independent draws
    EXPECT_EQ(ret_.code, 200);
    EXPECT_EQ(ret_.isTimeout, 0);
    // On success the response's id and body are not kept; the status code and the id sent with the
    // request are.
    EXPECT_STREQ(ret_.reqid, "");
    EXPECT_STREQ(ret_.error, "");
    EXPECT_EQ(ret_.body, nullptr);
}

TEST_F(CorvUploadTest, ServiceBodyParsesAsMultipartForm) {
    httplib::Server parser;
    httplib::MultipartFormDataMap files;
    // The handler runs on a server thread and writes files by reference, so the test must not read
    // files until the server has stopped.
    parser.Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
        files = req.files;
        res.status = 200;
    });
    int rc = -1;
    {
        const httplib_serving serving(parser);
        ASSERT_GT(serving.port(), 0);
        std::string path = WriteFile("seg.ts", kSegment);
        std::string url = "http://127.0.0.1:" + std::to_string(serving.port()) + "/up";
        rc = CorvUploadFile(path.c_str(), url.c_str(), kToken.c_str(), kKey.c_str(), kServiceParams,
                            8, nullptr, &ret_);
    }  // stopped: the handler has written files
    ASSERT_EQ(rc, 0) << ret_.error;

    ASSERT_EQ(files.size(), 7u);
    for (const form_field& field : service_fields()) {
        const std::string& name = field.name;
        const std::string& value = field.value;
        SCOPED_TRACE(name);
        // The map allows repeated names, so the count also shows that no field was sent twice.
        ASSERT_EQ(files.count(name), 1u);
        EXPECT_EQ(files.find(name)->second.content, value);
        EXPECT_EQ(files.find(name)->second.filename, "");
        EXPECT_EQ(files.find(name)->second.content_type, "");
    }
}

// Every shape of form, each with the fields it must carry in order.
TEST_F(CorvUploadTest, FormShapesFollowTheFieldOrder) {
    const char* longName[] = {"abcdefghijklmnopqrstuvwxy", "v"};  // 25 characters
    // Passed with a count of 3, this leaves a name without a value, and only x-vr-meta-o may
    // appear; with a count of 2 it is one plain pair.
    const char* odd[] = {"o", "1", "dangling"};
    // Five entries make two pairs and a leftover name, which must be dropped. These names go out
    // as written, without x-vr-meta-.
    const char* extra[] = {"user-a", "x1", "user-b", "x2", "lonely"};
    // The length is given because the NUL in the middle would otherwise end the string after three
    // bytes.
    std::string bytes = std::string("buf\0fer", 7);
    struct Case {
        const char* name;
        std::function<int(const std::string& url)> upload;
        std::vector<form_field> fields;
    };
    std::vector<Case> cases = {
        {"empty file",
         [&](const std::string& url) {
             std::string p = WriteFile("empty.ts", "");
             return CorvUploadFile(p.c_str(), url.c_str(), "tok", "k", nullptr, 0, nullptr, &ret_);
         },
         {{"token", "tok"}, {"key", "k"}, {"file", ""}}},
        {"no key and no metadata",
         [&](const std::string& url) {
             std::string p = WriteFile("f.ts", "data");
             return CorvUploadFile2(p.c_str(), url.c_str(), "tok", nullptr, nullptr, &ret_);
         },
         {{"token", "tok"}, {"file", "data"}}},
        {"long metadata name is cut to 21 characters, odd count ignores the dangling name",
         [&](const std::string& url) {
             std::string p = WriteFile("g.ts", "data");
             return CorvUploadFile(p.c_str(), url.c_str(), "tok", nullptr, longName, 2, nullptr,
                                   &ret_);
         },
         {{"token", "tok"}, {"x-vr-meta-abcdefghijklmnopqrstu", "v"}, {"file", "data"}}},
        {"mime type on the file part",
         [&](const std::string& url) {
             std::string p = WriteFile("h.ts", "data");
             return CorvUploadFile(p.c_str(), url.c_str(), "tok", "k", odd, 3, "video/mp2t", &ret_);
         },
         {{"token", "tok"}, {"key", "k"}, {"x-vr-meta-o", "1"}, {"file", "data", "video/mp2t"}}},
        {"buffer with extra pairs",
         [&](const std::string& url) {
             return CorvUploadBuffer(bytes.data(), static_cast<int>(bytes.size()), url.c_str(),
                                     "tok", "k", odd, 2, extra, 5, "application/octet-stream",
                                     &ret_);
         },
         {{"token", "tok"},
          {"key", "k"},
          {"x-vr-meta-o", "1"},
          {"user-a", "x1"},
          {"user-b", "x2"},
          {"file", bytes, "application/octet-stream"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raw_http_server server;
        // Cleared so that nothing from the previous case shows up in this one's failure message.
        ret_ = CorvPutret{};
        EXPECT_EQ(c.upload(server.url("/upload")), 0) << ret_.error;
        ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
        raw_http_request got = server.requests()[0];
        EXPECT_EQ(got.body, ExpectedFormBody(BoundaryOf(got), c.fields));
        // For the case without a key this is 46 + (89 + 5 + 3) + (89 + 4 + 4) = 240 bytes; a MIME
        // type adds 16 plus its own length.
        EXPECT_EQ(got.body.size(), FormulaLength(c.fields));
        EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
    }
}

}  // namespace
