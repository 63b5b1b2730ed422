// Which endpoints the start-up warning names: plain http to a host that is not loopback; and
// the upload cap handed to the client: a refused MAX_UPLOAD_KBPS gets a warning line and no
// cap, a timetable comes into force, and the metrics file's sampler shows the cap in force.
#include "service/cloud_transport.h"

#include <gtest/gtest.h>

#include <string>

#include "devicecloud/upload_rate_limit.h"
#include "settings/settings.h"
#include "settings/settings_table.h"
#include "status/metrics.h"

namespace {

TEST(CloudTransport, ClearTextOffThisMachineIsPlainHttpToANonLoopbackHost) {
    struct test_case {
        const char* url;
        bool warned;
    };
    for (const test_case& c :
         {test_case{"http://cloud.example:9780", true}, test_case{"http://10.1.2.3", true},
          test_case{"HTTP://[2001:db8::1]:80", true}, test_case{"http://127.0.0.1:9780", false},
          test_case{"http://127.9.8.7", false}, test_case{"http://LOCALHOST:1", false},
          test_case{"http://[::1]:9781", false}, test_case{"https://cloud.example", false},
          test_case{"not a url", false}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_clear_text_off_host(c.url), c.warned);
    }
}

TEST(CloudTransport, ARefusedUploadCapWarnsAndCapsNothingAndTheMetricsShowTheCapInForce) {
    const struct {
        const char* value;
        const char* warning;  // "" for none
        uint64_t kibps;       // the metrics' cap
    } cases[] = {
        {"2048", "", 2048},
        {"00:00,64", "", 64},  // a timetable whose entry is in force all day
        {"08:00,512 Sat-25:00,pause",
         "warning: [CLOUD] MAX_UPLOAD_KBPS = 08:00,512 Sat-25:00,pause entry 2 "
         "\"Sat-25:00,pause\": \"25:00\" is not a time of day: use HH:MM, 00:00 to 23:59; "
         "uploads are not capped (segment-uploader --check explains)\n",
         0},
    };
    for (const auto& c : cases) {
        settings_values values = read_settings("/nonexistent/configstorage.ini");
        values.upload_kbps = c.value;
        apply_settings(values);
        metrics_reset_for_test();
        testing::internal::CaptureStdout();
        apply_cloud_transport();
        const std::string said = testing::internal::GetCapturedStdout();
        const bool warned = said.find("warning: [CLOUD] MAX_UPLOAD_KBPS") != std::string::npos;
        EXPECT_EQ(warned, *c.warning != '\0') << said;
        if (warned) {
            EXPECT_NE(said.find(c.warning), std::string::npos) << said;
        }
        metrics_sample();
        EXPECT_EQ(metrics_read().upload_cap_kibps, c.kibps) << c.value;
        EXPECT_FALSE(metrics_read().uploads_paused) << c.value;
    }
    apply_settings(read_settings("/nonexistent/configstorage.ini"));
    apply_cloud_transport();
    metrics_set_sampler(nullptr);
    EXPECT_EQ(ghttp_upload_budget_kbps(), 0);
}

}  // namespace
