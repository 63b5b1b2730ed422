// The live settings snapshot: apply_settings publishes the values the daemon uses, and
// readers on other threads always see one whole snapshot (a bucket with its own keys) while
// reloads publish new ones. Run under ThreadSanitizer too, which would name a text read while
// it is rewritten.
#include "settings/live_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings_table.h"

TEST(LiveSettings, ApplySettingsPublishesTheValuesTheDaemonUses) {
    settings_values v = read_settings("/nonexistent/configstorage.ini");
    v.bucket = "camstore", v.ak = "ak1", v.sk = "sk1", v.mysql_passwd = "pw";
    v.quiet_seconds = "7", v.retry_max_seconds = "0", v.upload_kbps = "08:00,512 19:00,off";
    apply_settings(v);
    const std::shared_ptr<const live_settings> s = live_settings_now();
    EXPECT_EQ(s->bucket, "camstore");
    EXPECT_EQ(s->ak, "ak1");
    EXPECT_EQ(s->sk, "sk1");
    EXPECT_EQ(s->mysql_passwd, "pw");
    EXPECT_EQ(s->quiet_seconds, 7);
    EXPECT_EQ(s->retry_max_seconds, 60);  // out of range: the default
    EXPECT_EQ(s->upload_cap.entries().size(), 2u);
    EXPECT_EQ(s->upload_cap.lowest_kib_per_second(), 512);
    apply_settings(read_settings("/nonexistent/configstorage.ini"));
}

TEST(LiveSettings, ReadersSeeWholeSnapshotsWhileNewOnesArePublished) {
    const auto snapshot = [](int n) {
        live_settings s;
        s.bucket = "bucket-" + std::to_string(n) + std::string(64, 'b');
        s.ak = "ak-" + std::to_string(n);
        s.sk = "sk-" + std::to_string(n);
        s.quiet_seconds = n;
        return s;
    };
    publish_live_settings(snapshot(0));
    constexpr int kPublications = 2000;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::vector<int> torn(3, 0);
    for (size_t r = 0; r < torn.size(); ++r) {
        readers.emplace_back([&, r] {
            // Bounded: at most this many reads, whether or not the publisher is done.
            for (int i = 0; i < 200000 && !done.load(); ++i) {
                const std::shared_ptr<const live_settings> s = live_settings_now();
                const std::string n = std::to_string(s->quiet_seconds);
                if (s->ak != "ak-" + n || s->sk != "sk-" + n ||
                    s->bucket.compare(0, 7 + n.size(), "bucket-" + n) != 0) {
                    ++torn[r];
                }
            }
        });
    }
    for (int n = 1; n <= kPublications; ++n) {
        publish_live_settings(snapshot(n));
    }
    done = true;
    for (std::thread& t : readers) {
        t.join();
    }
    for (int count : torn) {
        EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(live_settings_now()->quiet_seconds, kPublications);
}
