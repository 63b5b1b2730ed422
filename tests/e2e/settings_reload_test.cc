// SIGHUP reloads configstorage.ini in the running daemon, seen from a socket in the service
// manager's place and from the local cloud, which checks every upload token's bucket: a good
// file applies from the next upload on, between RELOADING=1 and READY=1; a broken one keeps the
// daemon uploading with its old settings, says why, and the STATUS line says the last reload
// failed until a reload succeeds.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>

#include "tests/e2e/upload_cycle_stage.h"
#include "tests/support/notify_listener.h"
#include "tests/support/temp_dir.h"

using namespace upload_cycle_e2e;

namespace {

constexpr const char* kStaleBucket = "stalebucket";

// The daemon's configstorage.ini with from replaced by to.
void edit_settings(upload_cycle_stage& s, const std::string& from, const std::string& to) {
    std::string text = s.daemon().read_file("configstorage.ini").value_or("");
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    s.daemon().write_file("configstorage.ini", text);
}

// Sends SIGHUP and waits for the reload's two messages; the READY=1 message's text.
std::string reload(upload_cycle_stage& s, notify_listener& manager) {
    EXPECT_TRUE(s.daemon().send_signal(SIGHUP));
    const std::string reloading = manager.wait_for("RELOADING=1", kWait);
    EXPECT_NE(reloading.find("\nMONOTONIC_USEC="), std::string::npos) << manager.seen();
    const std::string ready = manager.wait_for("READY=1", kWait);
    EXPECT_FALSE(ready.empty()) << manager.seen();
    return ready;
}

class SettingsReloadTest : public UploadCycleTest {
  protected:
    upload_cycle_stage& staged(const std::string& bucket) {
        EXPECT_TRUE(manager_.bound());
        stage_options options;
        options.channels = {{"RL", "1", "81"}};
        options.bucket = bucket;
        // Status every second, so that the regular messages come soon.
        options.env = {{"NOTIFY_SOCKET", manager_.path()}, {"WATCHDOG_USEC", "2000000"}};
        options.ready = Ready::kSignalHandlers;
        upload_cycle_stage& s = stage(options);
        EXPECT_FALSE(manager_.wait_for("READY=1", kWait).empty()) << manager_.seen();
        return s;
    }

    temp_dir manager_dir_;
    notify_listener manager_{manager_dir_.file("notify")};
};

}  // namespace

TEST_F(SettingsReloadTest, ANewBucketAppliesFromTheNextUploadBetweenReloadingAndReady) {
    upload_cycle_stage& s = staged(kStaleBucket);
    // The cloud knows only kBucket: under the bucket the daemon started with, the upload is
    // refused for its token.
    const std::string first = segment(T0, T0 + 60000, "RL1");
    s.write(first);
    ASSERT_TRUE(eventually([&] {
        for (const local_cloud_record& r : s.cloud().records("upload")) {
            if (r.outcome == "refused" && r.reason.find("bucket") != std::string::npos) {
                return true;
            }
        }
        return false;
    })) << s.cloud().output();
    ASSERT_TRUE(s.present(first));

    edit_settings(s, std::string("BUCKET=") + kStaleBucket, std::string("BUCKET=") + kBucket);
    const std::string ready = reload(s, manager_);
    EXPECT_EQ(ready.find("last reload failed"), std::string::npos) << ready;
    EXPECT_TRUE(s.wait_output("configstorage.ini reloaded: BUCKET changed\n")) << s.output();
    // The next try carries the new bucket in its token, and the cloud stores the file.
    ASSERT_TRUE(s.wait_gone({first})) << s.output();
}

TEST_F(SettingsReloadTest, ABrokenFileKeepsTheOldSettingsAndTheStatusSaysSoUntilAGoodReload) {
    upload_cycle_stage& s = staged(kBucket);
    // Both changes or neither: the bad number keeps the bucket too, which the cloud would
    // refuse.
    edit_settings(s, std::string("BUCKET=") + kBucket, std::string("BUCKET=") + kStaleBucket);
    edit_settings(s, "RETRY_MAX_SECONDS=2", "RETRY_MAX_SECONDS=soon");
    const std::string ready = reload(s, manager_);
    EXPECT_NE(ready.find("; last reload failed"), std::string::npos) << manager_.seen();
    ASSERT_TRUE(s.wait_output("configstorage.ini reload failed: old settings kept\n"))
        << s.output();
    EXPECT_EQ(count_of(s.output(), "[CLOUD] RETRY_MAX_SECONDS = soon is not a whole number"), 1u)
        << s.output();
    // The regular status keeps saying so.
    EXPECT_FALSE(manager_.wait_for("last reload failed", kWait).empty()) << manager_.seen();

    const std::string name = segment(T0, T0 + 60000, "RL1");
    s.write(name);
    ASSERT_TRUE(s.wait_gone({name})) << s.output() << s.cloud().output();
    for (const local_cloud_record& r : s.cloud().records("upload")) {
        EXPECT_EQ(r.outcome, "stored") << r.json;
    }

    // Mended: the next reload applies it and the status drops the failure.
    edit_settings(s, "RETRY_MAX_SECONDS=soon", "RETRY_MAX_SECONDS=2");
    edit_settings(s, std::string("BUCKET=") + kStaleBucket, std::string("BUCKET=") + kBucket);
    const std::string mended = reload(s, manager_);
    EXPECT_EQ(mended.find("last reload failed"), std::string::npos) << manager_.seen();
    EXPECT_TRUE(s.wait_output("configstorage.ini reloaded: nothing changed\n")) << s.output();
}

TEST_F(SettingsReloadTest, AFileUnderWayFinishesWithItsSettingsAndTheNextTakesTheNewOnes) {
    upload_cycle_stage& s = staged(kBucket);
    // The first upload is held by the store while the reload happens.
    ASSERT_TRUE(s.cloud().control("upload delay=4000,count=1"));
    const std::string first = segment(T0, T0 + 60000, "RL1");
    const std::string second = segment(T0 + 60000, T0 + 120000, "RL1");
    s.write(first);
    ASSERT_TRUE(s.wait_output("ts  " + first + "\n")) << s.output();
    constexpr const char* kNewAppId = "e2eapp0000002";
    edit_settings(s, std::string("APPID=") + kAppId, std::string("APPID=") + kNewAppId);
    reload(s, manager_);
    ASSERT_TRUE(s.wait_output("configstorage.ini reloaded: APPID changed\n")) << s.output();
    ASSERT_TRUE(s.present(first)) << "the reload came after the first upload";
    s.write(second);
    ASSERT_TRUE(s.wait_gone({first, second})) << s.output();

    std::map<std::string, std::string> key_of;  // "/ts/<start>-<end>-" -> stored key
    for (const local_cloud_record& r : s.cloud().records("upload")) {
        if (r.outcome == "stored") {
            for (const std::string& name : {first, second}) {
                if (r.key.find(times_of(name)) != std::string::npos) {
                    key_of[name] = r.key;
                }
            }
        }
    }
    EXPECT_EQ(key_of[first].rfind(std::string("corvane/v1/") + kAppId + "-", 0), 0u)
        << key_of[first];
    EXPECT_EQ(key_of[second].rfind(std::string("corvane/v1/") + kNewAppId + "-", 0), 0u)
        << key_of[second];
}
