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
    {"CLOUD", "MAX_UPLOAD_KBPS", [] { return g_upload_timetable.lowest_kib_per_second(); }},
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

// MAX_UPLOAD_KBPS beyond a single number: a timetable the check passes is the one the daemon
// keeps, and gets a line with what was read and the entry in force; one it flags names the
// wrong entry and why, and leaves uploads uncapped at start-up, as the line says.
TEST(ConfigFileCheck, AnUploadTimetableIsShownWhenTakenAndItsWrongEntryNamedWhenNot) {
    temp_dir dir;
    const std::string path = dir.file("configstorage.ini");
    std::ofstream(path) << "[CLOUD]\n";
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    const struct {
        const char* value;
        const char* said;  // in the MAX_UPLOAD_KBPS line
        bool ok;
    } cases[] = {
        {"08:00,512 19:00,off Sat-00:00,pause",
         "[CLOUD] MAX_UPLOAD_KBPS: ok (a timetable in local time, one cap shared by all uploads: "
         "every day 08:00 512 KiB/s, every day 19:00 no cap, Sat 00:00 pause; in force now, ",
         true},
        {"08:00,512 Sat-25:00,pause",
         "[CLOUD] MAX_UPLOAD_KBPS = 08:00,512 Sat-25:00,pause entry 2 \"Sat-25:00,pause\": "
         "\"25:00\" is not a time of day: use HH:MM, 00:00 to 23:59; the daemon uses 0 instead: "
         "correct it in ",
         false},
        {"512k", "[CLOUD] MAX_UPLOAD_KBPS = 512k is neither a whole number", false},
    };
    for (const auto& c : cases) {
        settings_values values = read_settings(path);
        values.upload_kbps = c.value;
        std::vector<check_line> lines;
        check_config_file(path, values, &lines);
        const check_line* line = nullptr;
        for (const check_line& l : lines) {
            if (l.text.rfind("[CLOUD] MAX_UPLOAD_KBPS", 0) == 0)
                line = &l;
        }
        ASSERT_NE(line, nullptr) << c.value;
        EXPECT_EQ(line->ok, c.ok) << line->text;
        EXPECT_EQ(line->text.rfind(c.said, 0), 0u) << line->text;
        apply_settings(values);
        EXPECT_EQ(g_upload_timetable.entries().empty(), !c.ok) << c.value;
    }
    apply_settings(read_settings(path));
}

// The reader keeps 199 characters of a line: a longer one (a long timetable, say) is named.
TEST(ConfigFileCheck, ALineTheReaderWouldCutIsNamed) {
    temp_dir dir;
    const std::string path = dir.file("configstorage.ini");
    for (const size_t length : {199u, 200u}) {
        const std::string key = "MAX_UPLOAD_KBPS = ";
        const std::string value(length - key.size(), '1');
        std::ofstream(path, std::ios::trunc) << "[CLOUD]\n" << key << value << "\n";
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        std::vector<check_line> lines;
        check_config_file(path, read_settings(path), &lines);
        bool named = false;
        for (const check_line& l : lines) {
            named = named || l.text == path +
                                           ": line 2 is longer than 199 characters, and the "
                                           "settings reader cuts it there; shorten it";
        }
        EXPECT_EQ(named, length > 199) << length;
    }
}
