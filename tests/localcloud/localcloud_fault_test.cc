// Faults the real localcloud process shows on demand (answer statuses, dropped, cut and garbage
// connections, late answers) and its clean stop.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/localcloud/cloud_request_builders.h"
#include "tests/support/localcloud_process.h"

namespace {

// Each test starts its own server process, arms a fault through the start options or a control
// line, sends requests, and then checks the answers, the stored objects and the server's records.
// The two helpers sign their requests correctly, so an answer other than 200 points to the fault
// and not to a refusal. A fault must be armed before the request that is to meet it.
const char kAk[] = "AK-fault";
const char kSk[] = "SK-fault";
const char kDak[] = "DAK-fault";
const char kDsk[] = "DSK-fault";
const char kBoundary[] = "--------CORVFormBoundaryzzzzzzzzzzzzzzzz";

// Registers the same key pairs the helpers sign with. With the default empty fault_upload, a test
// arms its faults later through control().
local_cloud_options fault_options(const std::string& fault_upload = "") {
    return local_cloud_options{
        "videobucket", {{kAk, kSk}}, {{kDak, kDsk}}, fault_upload, "", "", ""};
}

httplib::Result upload(const local_cloud_process& cloud, const std::string& key,
                       const std::string& bytes = std::string(20000, 'v')) {
    httplib::Client client("127.0.0.1", cloud.upload_port());
    // Bounds the wait for a silent server. The result converts to false when no HTTP answer came,
    // so callers test it before they read a status.
    client.set_read_timeout(10);
    std::string token =
        test_upload_token(kAk, kSk, test_policy("videobucket", test_now_seconds() + 3600));
    return client.Post("/",
                       test_multipart(kBoundary, {{"token", token}, {"key", key}, {"file", bytes}}),
                       (std::string("multipart/form-data; boundary=") + kBoundary).c_str());
}

httplib::Result report(const local_cloud_process& cloud) {
    const std::string body =
        "{ \"session\": \"MQ\", \"start\": 1, \"current\": 2, \"sequence\": 1, "
        "\"vd\": 3000, \"ad\": 3000, \"tvd\": 1, \"tad\": 1,\"frameStatus\":0}";
    // httplib puts the port into the Host header when it isn't the default one, and the signature
    // covers that header, so the port belongs here too.
    const std::string host = "127.0.0.1:" + std::to_string(cloud.report_port());
    httplib::Client client("127.0.0.1", cloud.report_port());
    client.set_read_timeout(10);
    return client.Post(
        "/v1/device/segments",
        {{"Authorization", test_device_authorization(kDak, kDsk, "/v1/device/segments", host,
                                                     "application/json", body)}},
        body, "application/json");
}

TEST(LocalCloudFaults, StatusFaultAnswersTheNextRequestsThenTheServiceRecovers) {
    // Without a count the fault hits a single request: the first upload gets 500 and the same
    // upload sent again gets 200.
    local_cloud_process cloud(fault_options("status=500"));
    auto first = upload(cloud, "a/one.ts");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 500);
    EXPECT_FALSE(std::filesystem::exists(cloud.object_path("a/one.ts")));
    auto second = upload(cloud, "a/one.ts");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);

    ASSERT_TRUE(cloud.control("report status=503,count=2"));
    // count=2 uses up two requests, so the third is served normally.
    for (int expected : {503, 503, 200}) {
        auto res = report(cloud);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, expected);
    }
    // Answers made by a fault are recorded as well, hence three records for three requests.
    auto reports = cloud.records("report");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].outcome, "fault");
    EXPECT_EQ(reports[0].status, 503);
    EXPECT_EQ(reports[2].outcome, "recorded");
}

TEST(LocalCloudFaults, BrokenConnectionsGiveNoAnswerAndStoreNothing) {
    local_cloud_process cloud(fault_options());
    for (const std::string& fault : std::vector<std::string>{"drop", "cut", "garbage"}) {
        SCOPED_TRACE(fault);
        ASSERT_TRUE(cloud.control("upload " + fault));
        auto res = upload(cloud, "b/" + fault + ".ts");
        // Accepts both no result and an answer with another status, because what a client makes of
        // broken bytes may differ by fault; only a 200 would be wrong.
        EXPECT_FALSE(res && res->status == 200);
        EXPECT_FALSE(std::filesystem::exists(cloud.object_path("b/" + fault + ".ts")));
        auto uploads = cloud.records("upload");
        ASSERT_FALSE(uploads.empty());
        EXPECT_EQ(uploads.back().outcome, "fault");
        EXPECT_EQ(uploads.back().fault, fault);
        // The fault was for one request only.
        auto retry = upload(cloud, "b/" + fault + ".ts");
        ASSERT_TRUE(retry);
        EXPECT_EQ(retry->status, 200);
    }
    ASSERT_TRUE(cloud.control("report drop"));
    EXPECT_FALSE(report(cloud));
    // An unknown fault word is rejected, which control() shows by returning false.
    EXPECT_FALSE(cloud.control("upload explode"));
}

TEST(LocalCloudFaults, DelayedAnswerComesAfterTheDelay) {
    local_cloud_process cloud(fault_options());
    ASSERT_TRUE(cloud.control("report delay=300"));
    // Taken after the control call, so only the request is timed, and from the steady clock, which
    // changes of the system time don't move.
    auto started = std::chrono::steady_clock::now();
    auto res = report(cloud);
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
}

TEST(LocalCloudFaults, StopsCleanlyOnSigtermEvenWithARequestInFlight) {
    local_cloud_process cloud(fault_options());
    ASSERT_TRUE(cloud.control("upload delay=60000"));
    // The upload's result is dropped because the stop may break the connection. The lambda holds
    // cloud by reference, so the thread has to be joined before cloud goes out of scope.
    std::thread pending([&cloud] { upload(cloud, "c/late.ts"); });
    // Give the request a moment to reach the server; the stop must work either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto started = std::chrono::steady_clock::now();
    // EXPECT and not ASSERT from here to the join: an early return would destroy a joinable
    // std::thread, which ends the whole test program through std::terminate.
    EXPECT_EQ(cloud.stop(), 0);
    // Five seconds is below both the 60 s delay and the client's 10 s read timeout, so a pass
    // shows that the stop waited for neither.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    pending.join();
    EXPECT_NE(cloud.output().find("stopped by signal"), std::string::npos);
}

}  // namespace
