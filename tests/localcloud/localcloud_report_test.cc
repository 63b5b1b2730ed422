// The device API side of the real localcloud process: a correctly signed segment report is
// recorded field by field; every way of getting the signature wrong is refused.
#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/localcloud/cloud_request_builders.h"
#include "tests/support/localcloud_process.h"

namespace {

// Sends segment reports to a real server process and checks both the HTTP answer and the record
// the server keeps of each request. One test follows a good report into its record field by field;
// the other runs a table of requests whose signed text and sent text agree or differ in one part.
// Signatures come from test_device_authorization, and host() supplies the address that both sides
// must agree on.
const char kDak[] = "DAK-device-0001";
const char kDsk[] = "DSK-device-secret-0001";
const char kPath[] = "/v1/device/segments";
const char kType[] = "application/json";
// Signed and compared byte for byte, so the uneven spacing is part of the data: reformatting it
// for one use and not the other would break the signature.
const std::string kBody =
    "{ \"session\": \"MTcwMDAwMDAwMDAwMA\", \"start\": 1700000000000, \"current\": 1700000061234, "
    "\"sequence\": 1, \"vd\": 3000, \"ad\": 3000, \"tvd\": 60000, \"tad\": "
    "60000,\"frameStatus\":0}";

class LocalCloudReport : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so each one gets its own process and can
    // count records from zero. Only a device key pair is registered, no upload key.
    local_cloud_process cloud_{
        local_cloud_options{"videobucket", {}, {{kDak, kDsk}}, "", "", "", ""}};

    // The port is known only once the process runs, so the host is built on demand. It has to
    // match the Host header httplib sends.
    std::string host() const { return "127.0.0.1:" + std::to_string(cloud_.report_port()); }

    // Headers are passed on as given, so a case can leave out Authorization or sign something
    // else. The content type sent is fixed to kType, which is why signing "text/plain" gives a
    // mismatch.
    httplib::Result post(const std::string& path, const httplib::Headers& headers,
                         const std::string& body) {
        httplib::Client client("127.0.0.1", cloud_.report_port());
        client.set_read_timeout(10);
        return client.Post(path.c_str(), headers, body, kType);
    }
};

TEST_F(LocalCloudReport, CorrectlySignedReportIsRecordedWithItsFields) {
    const std::string auth = test_device_authorization(kDak, kDsk, kPath, host(), kType, kBody);
    auto res = post(kPath, {{"Authorization", auth}}, kBody);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;

    auto reports = cloud_.records("report");
    ASSERT_EQ(reports.size(), 1u);
    // Refers into the local vector, so reports must stay alive and unchanged while r is used.
    const local_cloud_record& r = reports[0];
    EXPECT_EQ(r.outcome, "recorded");
    EXPECT_EQ(r.access_key, kDak);
    EXPECT_EQ(r.session, "MTcwMDAwMDAwMDAwMA");
    EXPECT_EQ(r.body, kBody);
    // Comparing the whole map also catches a number that is missing or one too many. The session
    // is a string and is checked apart from these.
    std::map<std::string, long long> numbers = {{"start", 1700000000000},
                                                {"current", 1700000061234},
                                                {"sequence", 1},
                                                {"vd", 3000},
                                                {"ad", 3000},
                                                {"tvd", 60000},
                                                {"tad", 60000},
                                                {"frameStatus", 0}};
    EXPECT_EQ(r.numbers, numbers);

    std::string out = cloud_.output();
    EXPECT_NE(out.find("report 200 recorded device " + std::string(kDak)), std::string::npos);
    // The base64 alphabet has no colon, so what follows the last one is exactly the signature.
    // Neither it nor the secret key may turn up in the server's output, and the signature must be
    // absent from the stored record too.
    const std::string signature = auth.substr(auth.rfind(':') + 1);
    EXPECT_EQ(out.find(signature), std::string::npos);
    EXPECT_EQ(out.find(kDsk), std::string::npos);
    EXPECT_EQ(r.json.find(signature), std::string::npos);
}

TEST_F(LocalCloudReport, SignatureCoversPathQueryHostTypeAndBody) {
    const std::string query_path = std::string(kPath) + "?x=1";
    // The first row is the positive control: path and query are both signed, giving 200. The rows
    // expecting 401 lack a valid signature for what is sent. The last row signs "[1]" correctly
    // and expects 400, which shows that the body is judged separately from the signature.
    struct test_case {
        const char* what;
        std::string path;
        httplib::Headers headers;
        std::string body;
        int status;
    } cases[] = {
        {"query signed with the path",
         query_path,
         {{"Authorization",
           test_device_authorization(kDak, kDsk, query_path, host(), kType, kBody)}},
         kBody,
         200},
        {"wrong secret key",
         kPath,
         {{"Authorization", test_device_authorization(kDak, "other", kPath, host(), kType, kBody)}},
         kBody,
         401},
        {"unknown device",
         kPath,
         {{"Authorization",
           test_device_authorization("NOBODY", kDsk, kPath, host(), kType, kBody)}},
         kBody,
         401},
        {"no Authorization", kPath, {}, kBody, 401},
        {"other scheme word",
         kPath,
         {{"Authorization", "Bearer " + std::string(kDak) + ":abc"}},
         kBody,
         401},
        {"body changed after signing",
         kPath,
         {{"Authorization", test_device_authorization(kDak, kDsk, kPath, host(), kType, kBody)}},
         kBody + " ",
         401},
        {"signed for another host",
         kPath,
         {{"Authorization",
           test_device_authorization(kDak, kDsk, kPath, "127.0.0.1:9781", kType, kBody)}},
         kBody,
         401},
        {"query left out of the signature",
         query_path,
         {{"Authorization", test_device_authorization(kDak, kDsk, kPath, host(), kType, kBody)}},
         kBody,
         401},
        {"signed with another content type",
         kPath,
         {{"Authorization",
           test_device_authorization(kDak, kDsk, kPath, host(), "text/plain", kBody)}},
         kBody,
         401},
        {"signed body that is no report",
         kPath,
         {{"Authorization", test_device_authorization(kDak, kDsk, kPath, host(), kType, "[1]")}},
         "[1]",
         400},
    };
    // Refused requests are recorded too, so the count grows by one per row and reaches 10 after
    // the ten rows. All rows share one server, so a skipped or doubled record shows at the row
    // that caused it.
    size_t expected_records = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = post(c.path, c.headers, c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        auto reports = cloud_.records("report");
        ASSERT_EQ(reports.size(), ++expected_records);
        // Both 401 and 400 are recorded as "refused"; only the status tells them apart.
        EXPECT_EQ(reports.back().outcome, c.status == 200 ? "recorded" : "refused");
    }
}

}  // namespace
