// Reading configstorage.ini: defaults, case-insensitive names, empty values, bad lines, and
// the CLOUD endpoints.
#include "settings/settings_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "settings/settings.h"
#include "tests/support/temp_dir.h"

namespace {

// Settings start as text in settings_values and become numbers and process-wide variables in
// apply_settings, and the tests cover both steps. For reading, a case starts from the defaults
// built here, changes what its file should change, and compares the whole with what read_settings
// returns. For numbers, a text is put straight into one field, so no file reader touches it first,
// and the result comes from whole_number_setting or from the variables after apply_settings. Those
// variables outlive a test, so the tests that loop over apply_settings put the defaults back at
// the end.
settings_values defaults() {
    settings_values v;
    v.bucket = "videobucket";
    v.interface_name = "enp2s0";
    v.appid = kDefaultAppId;
    v.mysql_username = "test";
    v.mysql_dbname = "test";
    v.upload_url = "http://127.0.0.1:9780";
    v.device_api_url = "http://127.0.0.1:9781";
    v.quiet_seconds = "2";
    v.retry_max_seconds = "60";
    v.upload_kbps = "0";
    v.keep_free_mb = "0";
    v.transfers = "4";
    return v;
}

// Compares the listed fields as text, so "7" and "007" would differ. The tests call it inside
// EXPECT_TRUE because EXPECT_EQ's templates would not find an operator declared in this unnamed
// namespace.
bool operator==(const settings_values& a, const settings_values& b) {
    return a.bucket == b.bucket && a.ak == b.ak && a.sk == b.sk &&
           a.interface_name == b.interface_name && a.appid == b.appid &&
           a.mysql_username == b.mysql_username && a.mysql_passwd == b.mysql_passwd &&
           a.mysql_dbname == b.mysql_dbname && a.upload_url == b.upload_url &&
           a.device_api_url == b.device_api_url && a.metrics_file == b.metrics_file &&
           a.quiet_seconds == b.quiet_seconds && a.retry_max_seconds == b.retry_max_seconds &&
           a.ca_file == b.ca_file && a.upload_kbps == b.upload_kbps &&
           a.keep_free_mb == b.keep_free_mb && a.transfers == b.transfers;
}

// The number the daemon uses when the setting held in field reads text.
int64_t number_of(std::string settings_values::*field, const char* text) {
    settings_values v = defaults();
    v.*field = text;
    // The member pointer also selects the bounds and the default: 86401 gives 2 for quiet_seconds
    // but 60 for retry_max_seconds.
    return whole_number_setting(v, field);
}

}  // namespace

// Checks the form alone, so the constant may change as long as it keeps to 13 characters from a-z
// and 0-9.
TEST(Settings, DefaultAppIdIsThirteenLowerCaseLettersAndDigits) {
    std::string id = kDefaultAppId;
    ASSERT_EQ(id.size(), 13u);
    for (char c : id)
        EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << id;
}

// Nothing is written to the new directory, so there is no file to read, and that must yield usable
// settings rather than a failure.
TEST(Settings, MissingFileGivesEveryDefault) {
    temp_dir dir;
    EXPECT_TRUE(read_settings(dir.file("configstorage.ini")) == defaults());
}

TEST(Settings, FileValuesCaseAndEmptyValues) {
    struct Case {
        const char* name;
        const char* ini;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*expect)(settings_values&);  // changes from the defaults
    };
    // An empty or blank value counts as not given: "BUCKET=" still yields videobucket. A header
    // without its closing bracket does not end the section before it, so AK=a after "[broken" is
    // still read as a STORAGE key. A known key under another section's header has no effect.
    const Case cases[] = {
        {"every key",
         "[STORAGE]\nBUCKET=b1\nAK=ak1\nSK=sk1\n[DATAMATCH]\nNAME=eth9\n[APP]\nAPPID=app1\n"
         "[MYSQL]\nUSERNAME=u1\nPASSWD=p1\nDATABASE=d1\n"
         "[CLOUD]\nUPLOAD_URL=http://127.0.0.1:1\nDEVICE_API_URL=http://127.0.0.1:2\n"
         "RETRY_MAX_SECONDS=9\nCA_FILE=/etc/cloud-ca.pem\nMAX_UPLOAD_KBPS=2048\n"
         "[STATUS]\nMETRICS_FILE=m.prom\n[UPLOAD]\nQUIET_SECONDS=0\n",
         [](settings_values& v) {
             v.bucket = "b1", v.ak = "ak1", v.sk = "sk1", v.interface_name = "eth9";
             v.appid = "app1", v.mysql_username = "u1", v.mysql_passwd = "p1";
             v.mysql_dbname = "d1", v.upload_url = "http://127.0.0.1:1";
             v.device_api_url = "http://127.0.0.1:2", v.metrics_file = "m.prom";
             v.quiet_seconds = "0", v.retry_max_seconds = "9";
             v.ca_file = "/etc/cloud-ca.pem", v.upload_kbps = "2048";
         }},
        {"names in another case", "[storage]\nbucket = lower\n[Mysql]\nPassWd = x\n",
         [](settings_values& v) { v.bucket = "lower", v.mysql_passwd = "x"; }},
        {"empty and blank values", "[STORAGE]\nBUCKET=\nAK=   \n[CLOUD]\nUPLOAD_URL=\n",
         [](settings_values&) {}},
        {"bad lines are skipped", "[STORAGE]\nthis line is junk\nBUCKET=kept\n[broken\nAK=a\n",
         [](settings_values& v) { v.bucket = "kept", v.ak = "a"; }},
        {"keys in the wrong section", "[APP]\nBUCKET=nope\n", [](settings_values&) {}},
    };
    for (const Case& c : cases) {
        temp_dir dir;
        std::ofstream(dir.file("configstorage.ini")) << c.ini;
        // Built afresh for each case, so one case's changes cannot leak into the next.
        settings_values want = defaults();
        c.expect(want);
        EXPECT_TRUE(read_settings(dir.file("configstorage.ini")) == want) << c.name;
    }
}

TEST(Settings, ApplyFillsTheProcessWideSettings) {
    settings_values v = defaults();
    v.ak = "ak", v.sk = "sk", v.mysql_passwd = "pw", v.metrics_file = "/run/m.prom";
    apply_settings(v);
    EXPECT_EQ(g_bucket, "videobucket");
    EXPECT_EQ(g_ak, "ak");
    EXPECT_EQ(g_sk, "sk");
    EXPECT_EQ(g_appid, kDefaultAppId);
    EXPECT_EQ(mysql_username, "test");
    EXPECT_EQ(mysql_passwd, "pw");
    EXPECT_EQ(mysql_dbname, "test");
    EXPECT_EQ(g_upload_url, "http://127.0.0.1:9780");
    EXPECT_EQ(g_device_api_url, "http://127.0.0.1:9781");
    EXPECT_EQ(g_metrics_file, "/run/m.prom");
    EXPECT_EQ(g_quiet_seconds, 2);
    EXPECT_EQ(g_retry_max_seconds, 60);
    EXPECT_EQ(g_ca_file, "");
    // The text "0" counts as a fixed cap whose rate of 0 means no cap, not as a refused value, so
    // the problem text stays empty.
    EXPECT_TRUE(g_upload_timetable.is_fixed());
    EXPECT_EQ(g_upload_timetable.lowest_kib_per_second(), 0);
    EXPECT_EQ(g_upload_timetable_problem, "");
    EXPECT_EQ(g_keep_free_mb, 0);
    EXPECT_EQ(g_transfers, 4);
}

TEST(Settings, QuietSecondsAreWholeSecondsUpToADayElseTheDefault) {
    struct Case {
        const char* text;
        int seconds;
    };
    // Zero is in range here, unlike for RETRY_MAX_SECONDS. Leading zeros are accepted, so 0000005
    // is 5. A value past the bound gives the default and is not clamped, and the 20-digit number,
    // too large for 64 bits, must give 2 as well and not a wrapped value.
    for (const Case& c : {Case{"0", 0}, Case{"5", 5}, Case{"86400", 86400}, Case{"86401", 2},
                          Case{"0000005", 5}, Case{"-1", 2}, Case{"1.5", 2}, Case{"x", 2},
                          Case{"", 2}, Case{"99999999999999999999", 2}}) {
        EXPECT_EQ(number_of(&settings_values::quiet_seconds, c.text), c.seconds) << c.text;
    }
}

// RETRY_MAX_SECONDS: whole seconds from 1 to 86400; anything else the default 60.
TEST(Settings, RetryMaxSecondsAreOneSecondToADayElseSixty) {
    const struct {
        const char* text;
        int64_t seconds;
    } cases[] = {{"60", 60}, {"1", 1},   {"86400", 86400}, {"0", 60},   {"86401", 60},     {"", 60},
                 {"-5", 60}, {" 5", 60}, {"5s", 60},       {"1.5", 60}, {"9999999999", 60}};
    // The whole text has to be digits: " 5" and "5s" give 60, where a lenient parser such as
    // strtoll would read 5 from both.
    for (const auto& c : cases) {
        EXPECT_EQ(number_of(&settings_values::retry_max_seconds, c.text), c.seconds) << c.text;
    }
}

// TRANSFERS: files sent at once, 1 to 16; anything else the default four.
TEST(Settings, TransfersAreOneToSixteenElseFour) {
    struct Case {
        const char* text;
        int transfers;
    };
    // Out of range means the default, not the nearest bound: 17 gives 4, not 16.
    for (const Case& c : {Case{"1", 1}, Case{"4", 4}, Case{"16", 16}, Case{"17", 4}, Case{"0", 4},
                          Case{"-2", 4}, Case{"2.5", 4}, Case{"x", 4}, Case{"", 4}}) {
        EXPECT_EQ(number_of(&settings_values::transfers, c.text), c.transfers) << c.text;
    }
}

// MAX_UPLOAD_KBPS: a whole number of KiB/s up to 999999999 or a timetable; anything else
// leaves uploads uncapped and says why (settings/upload_timetable.h reads the value).
TEST(Settings, UploadCapIsAWholeNumberATimetableOrNone) {
    struct Case {
        const char* text;
        int64_t lowest_kbps;
        size_t entries;
        bool refused;
    };
    // A plain number has no entries, and "off" does not count as a rate of 0, so the lowest of
    // "08:00,512 19:00,off" is 512. A refused value leaves the same 0 and no entries as a plain
    // "0" does; only the problem text tells the two apart.
    for (const Case& c :
         {Case{"2048", 2048, 0, false}, Case{"0", 0, 0, false},
          Case{"999999999", 999999999, 0, false}, Case{"08:00,512 19:00,off", 512, 2, false},
          Case{"1000000000", 0, 0, true}, Case{"-5", 0, 0, true}, Case{"+5", 0, 0, true},
          Case{"12k", 0, 0, true}, Case{"fast", 0, 0, true}, Case{"25:00,512", 0, 0, true},
          Case{"99999999999999999999", 0, 0, true}}) {
        settings_values v = defaults();
        v.upload_kbps = c.text;
        apply_settings(v);
        EXPECT_EQ(g_upload_timetable.lowest_kib_per_second(), c.lowest_kbps) << c.text;
        EXPECT_EQ(g_upload_timetable.entries().size(), c.entries) << c.text;
        EXPECT_EQ(g_upload_timetable_problem.empty(), !c.refused) << c.text;
        if (c.refused) {
            // Searching back from position 0 tests for a prefix. The blank after the value makes
            // sure it is quoted whole, so "12k" cannot pass as a longer text.
            EXPECT_EQ(g_upload_timetable_problem.rfind(
                          std::string("[CLOUD] MAX_UPLOAD_KBPS = ") + c.text + " ", 0),
                      0u)
                << g_upload_timetable_problem;
        }
    }
    apply_settings(defaults());
}

// KEEP_FREE_MB: whole MiB; anything unreadable leaves the disk guard off rather than guessing.
TEST(Settings, KeepFreeIsWholeMebibytesElseOff) {
    struct Case {
        const char* text;
        int mib;
    };
    // The largest value taken is 999999; 1000000 turns the guard off instead of being cut to the
    // bound. "2G" gives 0, not 2, since a unit makes the whole text unreadable.
    for (const Case& c :
         {Case{"0", 0}, Case{"512", 512}, Case{"999999", 999999}, Case{"1000000", 0}, Case{"-1", 0},
          Case{"1.5", 0}, Case{"2G", 0}, Case{"", 0}}) {
        settings_values v = defaults();
        v.keep_free_mb = c.text;
        apply_settings(v);
        EXPECT_EQ(g_keep_free_mb, c.mib) << c.text;
    }
    apply_settings(defaults());
}
