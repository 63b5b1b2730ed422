// Tests of the upload cycle's backlog count for the metrics file: ticks while a transfer tries
// the store and while the store backs off report the same files the same way. The
// store is a loopback port nobody listens on, so every upload fails as the store's own fault.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "pipeline/upload_cycle.h"
#include "registry/deviceinfo_manager.h"
#include "status/metrics.h"
#include "tests/support/poll_until.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(UploadCycleCount, PassesDuringTheStoreBackOffCountLikeTheOneThatFailed) {
    // One channel whose object keys always fit, one whose channel index makes them too long.
    CDeviceinfoManager::getInstance()->insertorupdate(
        "CNT1", deviceinfo{"dak", "dsk", "CNT1", "9", "rtsp://127.0.0.1/sub"});
    CDeviceinfoManager::getInstance()->insertorupdate(
        "CNT2", deviceinfo{"dak", "dsk", "CNT2", std::string(1000, '7'), "rtsp://127.0.0.1/sub"});
    temp_dir dir;
    for (const char* name : {"1000_2000_CNT1.ts", "3000_4000_CNT2.ts", "1_2_NOPE.ts"}) {
        std::ofstream(dir.file(name)) << std::string(100, 'x');
    }
    upload_cycle_config config;
    config.recording_dir = dir.path() + "/";
    config.journal_path = dir.file(".journal");
    config.settings.appid = "app0000000001";
    config.settings.ak = "account-access-key";
    config.settings.sk = "account-secret-key";
    config.settings.upload_url = "http://127.0.0.1:1";
    config.count_backlog = true;
    config.settings.quiet_seconds = 0;
    config.settings.retry_cap = std::chrono::milliseconds(60000);
    config.jitter = [] { return 0.999; };  // the first back-off lasts nearly its 0.5 s
    upload_cycle cycle(config);

    metrics_reset_for_test();
    cycle
        .run_pass();  // lists the directory; a transfer tries 1000_2000_CNT1.ts and the store fails
    ASSERT_TRUE(poll_until([] { return metrics_read().uploads_failed >= 1; }, 10s));
    cycle.run_pass();  // counts while the store backs off
    const metrics_snapshot tried = metrics_read();
    EXPECT_EQ(tried.backlog_files, 2u);  // the file tried and the one whose key is too long
    EXPECT_EQ(tried.backlog_bytes, 200u);
    EXPECT_EQ(tried.oldest_waiting_end_ms, 2000);
    EXPECT_EQ(tried.skipped.at("object_key_too_long"), 1u);
    EXPECT_EQ(tried.skipped.at("unknown_channel"), 1u);

    for (int i = 0; i < 3; ++i) {
        cycle.run_pass();  // however the store's retries go, the files are counted the same
        const metrics_snapshot waited = metrics_read();
        EXPECT_EQ(waited.uploads_ok, 0u);
        EXPECT_EQ(waited.backlog_files, tried.backlog_files);
        EXPECT_EQ(waited.backlog_bytes, tried.backlog_bytes);
        EXPECT_EQ(waited.oldest_waiting_end_ms, tried.oldest_waiting_end_ms);
        EXPECT_EQ(waited.skipped, tried.skipped);
    }
}

}  // namespace
