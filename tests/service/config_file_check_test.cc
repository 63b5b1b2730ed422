// The --check verdict on whole-number values against what the daemon then does with them:
// a value the check passes is the number the daemon uses, and a value it flags ("the daemon
// uses <default> instead") is replaced by exactly that default, for every such setting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "service/config_check.h"
#include "settings/settings.h"
#include "settings/settings_table.h"
#include "tests/support/temp_dir.h"

namespace {

struct number_setting {
    const char* section;
    const char* key;
    int64_t (*used)();  // the process-wide value apply_settings made of it
};

const number_setting kNumbers[] = {
    {"UPLOAD", "QUIET_SECONDS", [] { return int64_t{g_quiet_seconds}; }},
    {"CLOUD", "RETRY_MAX_SECONDS", [] { return int64_t{g_retry_max_seconds}; }},
    {"CLOUD", "MAX_UPLOAD_KBPS", [] { return g_max_upload_kbps; }},
    {"UPLOAD", "KEEP_FREE_MB", [] { return int64_t{g_keep_free_mb}; }},
    {"UPLOAD", "TRANSFERS", [] { return int64_t{g_transfers}; }},
    {"UPLOAD", "LISTING_SECONDS", [] { return int64_t{g_listing_seconds}; }},
};

// Values at and beyond the settings' bounds, and the forms a hand-edited file may hold.
const char* const kProbes[] = {
    "0",     "1",       "2",          "16",        "17",         "86400",
    "86401", "999999",  "1000000",    "999999999", "1000000000", "99999999999999999999",
    "007",   "0000005", "0000000005", "+5",        "-0",         "-5",
    "5k",    "1.5",     "0x10"};

}  // namespace

TEST(ConfigFileCheck, AWholeNumberTheCheckPassesIsUsedAndOneItFlagsGivesTheDefault) {
    temp_dir dir;
    const std::string path = dir.file("configstorage.ini");
    std::ofstream(path) << "[UPLOAD]\n";
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    for (const number_setting& n : kNumbers) {
        const setting_entry* row = find_setting(n.section, n.key);
        ASSERT_NE(row, nullptr) << n.key;
        const std::string prefix = std::string("[") + n.section + "] " + n.key + " = ";
        for (const char* probe : kProbes) {
            settings_values values = read_settings(path);
            values.*row->field = probe;
            std::vector<check_line> lines;
            check_config_file(path, values, &lines);
            bool flagged = false;
            for (const check_line& line : lines) {
                flagged = flagged || line.text.rfind(prefix, 0) == 0;
            }
            apply_settings(values);
            const int64_t want = flagged ? std::strtoll(row->default_value, nullptr, 10)
                                         : std::strtoll(probe, nullptr, 10);
            EXPECT_EQ(n.used(), want) << n.key << " = " << probe << (flagged ? ": flagged" : "");
        }
    }
    apply_settings(read_settings(path));
}
