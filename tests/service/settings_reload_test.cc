// The reload's decision on configstorage.ini (SIGHUP), case by case on real files: a good
// change is applied with one line naming what changed, a file with a problem keeps every
// running setting with a line for the problem and the closing failure line, and a setting
// that needs a restart keeps its running value with a line of its own while the rest applies.
#include "service/settings_reload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// Each case reads this base file as the running settings, puts another file in its place or
// removes it, and asks decide_reload for the outcome. The decision is checked as a whole: whether
// it applied, its lines in order, and the settings to run with afterwards. Nothing here calls
// apply_settings, so a case is judged by the returned values and not by process-wide ones. Each
// case has its own temporary directory, so no file carries over to the next.
const char kBase[] =
    "[STORAGE]\nBUCKET=oldbucket\nAK=account-ak\nSK=account-sk-old\n"
    "[DATAMATCH]\nNAME=lo\n[MYSQL]\nPASSWD=db-password\n"
    "[CLOUD]\nUPLOAD_URL=http://127.0.0.1:9780\nRETRY_MAX_SECONDS=60\n"
    "[UPLOAD]\nTRANSFERS=4\n";

// The table fills this in field order, so a row has to spell out mode and credential_sk, despite
// the default for mode, to reach the fields after them.
struct reload_case {
    const char* what;
    std::string file;  // empty: no file at all
    mode_t mode = 0600;
    std::string credential_sk;  // non-empty: the credentials directory holds sk
    bool applied;
    // An empty string here matches whatever the line says, for cases where only the presence of a
    // line matters. The number of lines is compared exactly, so an unexpected extra line fails the
    // case.
    std::vector<std::string> lines;  // each must be the start of a line, in order
    // Runs for refused files too, where it shows that the running value came back.
    std::function<void(const settings_values&)> check;
};

// Replaces the first match in the base text. The text in from must occur there: otherwise find
// gives npos and replace throws std::out_of_range. The base ends inside [UPLOAD], so keys a case
// appends without a header, such as QUIET_SECONDS=7, belong to that section.
std::string with(const std::string& from, const std::string& to) {
    std::string text = kBase;
    text.replace(text.find(from), from.size(), to);
    return text;
}

}  // namespace

TEST(SettingsReload, AppliesAGoodChangeKeepsEverythingOnAProblemAndKeepsRestartOnlySettings) {
    const reload_case cases[] = {
        {"a good change applies",
         with("BUCKET=oldbucket", "BUCKET=newbucket") + "QUIET_SECONDS=7\n[APP]\nAPPID=app2\n",
         0600,
         "",
         true,
         {"configstorage.ini reloaded: BUCKET, APPID, QUIET_SECONDS changed"},
         [](const settings_values& v) {
             // The file gives QUIET_SECONDS before APPID, but the expected line names APPID first,
             // so the names do not follow the order of the file.
             EXPECT_EQ(v.bucket, "newbucket");
             EXPECT_EQ(v.appid, "app2");
             EXPECT_EQ(v.quiet_seconds, "7");
         }},
        {"the same file changes nothing",
         kBase,
         0600,
         "",
         true,
         {"configstorage.ini reloaded: nothing changed"},
         [](const settings_values& v) { EXPECT_EQ(v.bucket, "oldbucket"); }},
        {"a number out of range keeps every setting",
         with("RETRY_MAX_SECONDS=60", "RETRY_MAX_SECONDS=5s") + "LISTING_SECONDS=0\n",
         0600,
         "",
         false,
         {"[CLOUD] RETRY_MAX_SECONDS = 5s is not a whole number from 1 to 86400",
          "[UPLOAD] LISTING_SECONDS = 0 is not a whole number from 1 to 3600",
          "configstorage.ini reload failed: old settings kept"},
         [](const settings_values& v) { EXPECT_EQ(v.bucket, "oldbucket"); }},
        {"a new upload timetable applies",
         with("RETRY_MAX_SECONDS=60", "RETRY_MAX_SECONDS=60\nMAX_UPLOAD_KBPS=08:00,512 19:00,off"),
         0600,
         "",
         true,
         {"configstorage.ini reloaded: MAX_UPLOAD_KBPS changed"},
         [](const settings_values& v) { EXPECT_EQ(v.upload_kbps, "08:00,512 19:00,off"); }},
        {"a wrong timetable entry keeps every setting",
         with("RETRY_MAX_SECONDS=60",
              "RETRY_MAX_SECONDS=60\nMAX_UPLOAD_KBPS=08:00,512 Sat-25:00,pause"),
         0600,
         "",
         false,
         {"[CLOUD] MAX_UPLOAD_KBPS = 08:00,512 Sat-25:00,pause",
          "configstorage.ini reload failed: old settings kept"},
         [](const settings_values& v) { EXPECT_EQ(v.upload_kbps, "0"); }},
        {"a URL with a path keeps every setting",
         with("UPLOAD_URL=http://127.0.0.1:9780", "UPLOAD_URL=http://127.0.0.1:9780/up?x=1"),
         0600,
         "",
         false,
         {"[CLOUD] UPLOAD_URL = http://127.0.0.1:9780/up?x=1 has a path and a query",
          "configstorage.ini reload failed: old settings kept"},
         [](const settings_values& v) { EXPECT_EQ(v.upload_url, "http://127.0.0.1:9780"); }},
        {"a typo in a name keeps every setting",
         with("BUCKET=oldbucket", "BUCKT=newbucket"),
         0600,
         "",
         false,
         {"", "configstorage.ini reload failed: old settings kept"},
         [](const settings_values& v) { EXPECT_EQ(v.bucket, "oldbucket"); }},
        {"a file others may write is refused as at start-up",
         with("BUCKET=oldbucket", "BUCKET=newbucket"),
         0620,
         "",
         false,
         {"", "configstorage.ini reload failed: old settings kept"},
         [](const settings_values& v) { EXPECT_EQ(v.bucket, "oldbucket"); }},
        {"a missing file keeps every setting",
         "",
         0600,
         "",
         false,
         {"", "configstorage.ini reload failed: old settings kept"},
         [](const settings_values& v) { EXPECT_EQ(v.bucket, "oldbucket"); }},
        {"restart-only settings keep their value, the rest applies",
         "[STORAGE]\nBUCKET=newbucket\nAK=account-ak\nSK=account-sk-old\n"
         "[DATAMATCH]\nNAME=eth9\n[MYSQL]\nPASSWD=db-password\n"
         "[CLOUD]\nUPLOAD_URL=http://127.0.0.1:9780\nRETRY_MAX_SECONDS=60\n"
         "[UPLOAD]\nTRANSFERS=8\nLISTING_SECONDS=9\n[STATUS]\nMETRICS_FILE=m.prom\n",
         0600,
         "",
         true,
         {"[DATAMATCH] NAME = eth9 takes effect only at a restart", "[UPLOAD] TRANSFERS = 8",
          "[UPLOAD] LISTING_SECONDS = 9", "[STATUS] METRICS_FILE = m.prom",
          "configstorage.ini reloaded: BUCKET changed"},
         [](const settings_values& v) {
             EXPECT_EQ(v.interface_name, "lo");
             EXPECT_EQ(v.transfers, "4");
             // The base file sets neither LISTING_SECONDS nor METRICS_FILE, so the running values
             // kept here are their defaults, 5 and empty.
             EXPECT_EQ(v.listing_seconds, "5");
             EXPECT_EQ(v.metrics_file, "");
             EXPECT_EQ(v.bucket, "newbucket");
         }},
        {"a secret from the credentials directory applies, by name only",
         kBase,
         0600,
         "account-sk-new",
         true,
         {"configstorage.ini reloaded: SK changed"},
         [](const settings_values& v) { EXPECT_EQ(v.sk, "account-sk-new"); }},
    };
    for (const reload_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        const std::string path = dir.file("configstorage.ini");
        std::ofstream(path) << kBase;
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        // Must be read before the file is replaced below, or the running settings would already
        // hold the change and there would be nothing to compare.
        const settings_values running = read_settings(path);
        if (c.file.empty()) {
            ASSERT_EQ(unlink(path.c_str()), 0);
        } else {
            std::ofstream(path, std::ios::trunc) << c.file;
            // Rewriting an existing file keeps its old mode, so the mode under test, such as 0620,
            // has to be set explicitly.
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        }
        std::string credentials;
        if (!c.credential_sk.empty()) {
            credentials = dir.file("credentials");
            ASSERT_EQ(mkdir(credentials.c_str(), 0700), 0);
            // The file ends in a newline while the expected SK does not, so this also checks that
            // the line end is left out of the secret.
            std::ofstream(credentials + "/sk") << c.credential_sk << "\n";
        }

        // A null directory stands for no credentials. The string is declared outside the block
        // above so that its c_str() is still valid in this call.
        const reload_decision d =
            decide_reload(path, credentials.empty() ? nullptr : credentials.c_str(), running);

        EXPECT_EQ(d.applied, c.applied);
        std::string all;
        // The prefix account-sk covers both account-sk-old and account-sk-new, so neither the
        // running secret nor the incoming one may appear in a line.
        for (const std::string& line : d.lines) {
            all += line + "\n";
            // Secrets are named, never shown.
            EXPECT_EQ(line.find("account-sk"), std::string::npos) << line;
            EXPECT_EQ(line.find("db-password"), std::string::npos) << line;
        }
        // Stops the test on a mismatch, because the loop below indexes d.lines by the expected
        // count.
        ASSERT_EQ(d.lines.size(), c.lines.size()) << all;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ(d.lines[i].rfind(c.lines[i], 0), 0u) << all;
        }
        if (!c.applied) {
            // Nothing of the file applies: the running settings come back whole.
            EXPECT_EQ(d.values.bucket, running.bucket);
            EXPECT_EQ(d.values.sk, running.sk);
        }
        c.check(d.values);
    }
}
