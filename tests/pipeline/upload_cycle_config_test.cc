// The cycle's config from the applied settings: its first upload settings are the ones a reload
// would hand it for the same file, and the rest comes from the process-wide settings.
#include <gtest/gtest.h>

#include <chrono>

#include "pipeline/upload_cycle.h"
#include "settings/live_settings.h"
#include "settings/settings_table.h"

TEST(UploadCycleConfig, FromSettingsTakesTheAppliedUploadSettings) {
    settings_values v = read_settings("/nonexistent/configstorage.ini");
    v.bucket = "camstore", v.appid = "app0000000042", v.ak = "ak1", v.sk = "sk1";
    v.upload_url = "http://127.0.0.1:9/up", v.quiet_seconds = "7", v.retry_max_seconds = "90";
    v.transfers = "3";
    apply_settings(v);
    const upload_cycle_config c = upload_cycle_config_from_settings("/recordings/", "");
    apply_settings(read_settings("/nonexistent/configstorage.ini"));

    EXPECT_EQ(c.recording_dir, "/recordings/");
    EXPECT_EQ(c.settings.bucket, "camstore");
    EXPECT_EQ(c.settings.appid, "app0000000042");
    EXPECT_EQ(c.settings.ak, "ak1");
    EXPECT_EQ(c.settings.sk, "sk1");
    EXPECT_EQ(c.settings.upload_url, "http://127.0.0.1:9/up");
    EXPECT_EQ(c.settings.quiet_seconds, 7);
    EXPECT_EQ(c.settings.retry_cap, std::chrono::seconds(90));
    EXPECT_EQ(c.transfers, 3u);
}
