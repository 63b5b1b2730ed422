// The --check lines about configstorage.ini itself: who owns it and who else may read it
// (it holds the account secret key and the database password), lines the reader skips, names
// the daemon does not know (a typo leaves the default in force without a word), and values
// that the daemon would replace with their default or cannot use. Main thread (--check), and
// the signal relay's thread for a reload (names and values only).
#include <ini.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "common/errno_text.h"
#include "common/file_owner.h"
#include "devicecloud/ghttp_url.h"
#include "service/config_check.h"
#include "settings/settings_table.h"
#include "settings/upload_timetable.h"

namespace {

void add(std::vector<check_line>* lines, bool ok, std::string text) {
    lines->push_back({ok, std::move(text)});
}

void check_owner_and_mode(const std::string& path, std::vector<check_line>* lines) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        add(lines, false,
            path + ": " + errno_text(errno) +
                "; every setting would take its default: copy "
                "/usr/share/segment-uploader/configstorage.ini.example there and fill it in");
        return;
    }
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const uid_t me = geteuid();
    if (access(path.c_str(), R_OK) != 0) {
        add(lines, false,
            path + ": " + account_name(me) + " cannot read it (owner " + account_name(st.st_uid) +
                ", mode " + mode + "); run the check as the service's account, and chown " +
                account_name(me) + " " + path);
        return;
    }
    // Anyone else who may change the file may send the video elsewhere; root may anyway.
    if (me != 0 && st.st_uid != me && st.st_uid != 0) {
        add(lines, false,
            path + ": owned by " + account_name(st.st_uid) + ", not by " + account_name(me) +
                ", the account running the daemon; chown " + account_name(me) + " " + path);
        return;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        add(lines, false,
            path + ": mode " + mode +
                " lets others read or change the secret key and the database password; "
                "chmod 600 " +
                path);
        return;
    }
    add(lines, true, path + ": ok (owner " + account_name(st.st_uid) + ", mode " + mode + ")");
}

// What the INI reader met: each name with its section, and the first line it skipped.
struct ini_names {
    std::vector<std::pair<std::string, std::string>> keys;  // section, key, in file order
};

int collect_name(void* user, const char* section, const char* name, const char*) {
    static_cast<ini_names*>(user)->keys.emplace_back(section, name);
    return 1;
}

bool known_section(const std::string& section) {
    size_t count = 0;
    const setting_entry* table = settings_table(&count);
    for (size_t i = 0; i < count; ++i) {
        if (strcasecmp(table[i].section, section.c_str()) == 0)
            return true;
    }
    return false;
}

// The settings reader keeps 199 characters of a line and reads the rest as a line of its own,
// without a word: a long timetable would lose its last entries, or a rate its last digits.
constexpr size_t kLongestReadLine = 199;

// The number of the first line longer than the reader keeps; 0 when none is.
size_t first_cut_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    for (size_t number = 1; number <= 100000 && std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > kLongestReadLine)
            return number;
    }
    return 0;
}

void check_names(const std::string& path, std::vector<check_line>* lines) {
    ini_names names;
    const int bad_line = ini_parse(path.c_str(), collect_name, &names);
    if (bad_line < 0)
        return;  // unreadable: said above
    bool ok = true;
    if (const size_t cut = first_cut_line(path); cut > 0) {
        ok = false;
        add(lines, false,
            path + ": line " + std::to_string(cut) + " is longer than " +
                std::to_string(kLongestReadLine) +
                " characters, and the settings reader cuts it there; shorten it");
    }
    if (bad_line > 0) {
        ok = false;
        add(lines, false,
            path + ": line " + std::to_string(bad_line) +
                " is neither [SECTION] nor KEY = value and is skipped; correct or remove it");
    }
    std::set<std::string> said;
    for (const auto& [section, key] : names.keys) {
        std::string problem;
        if (!known_section(section)) {
            problem = "unknown section [" + section + "]";
        } else if (find_setting(section.c_str(), key.c_str()) == nullptr) {
            problem = "unknown key " + key + " in [" + section + "]";
        } else {
            continue;
        }
        if (!said.insert(problem).second)
            continue;
        ok = false;
        add(lines, false,
            path + ": " + problem +
                " is ignored (a typo?); use the names of configstorage.ini.example");
    }
    if (ok)
        add(lines, true, path + ": ok (every line and name known)");
}

// One value's verdict: empty when fine, else what is wrong with it and how to fix it. A rule
// without a problem function is a whole-number setting, judged by its row's range.
struct value_rule {
    const char* section;
    const char* key;
    std::string (*problem)(const std::string& value);
};

// What the daemon does with the value: the same reading as the daemon's own, so the check
// never calls a value good that the daemon replaces, nor the other way round.
std::string whole_number_problem(const setting_entry& row, const std::string& value) {
    int64_t n = 0;
    if (whole_number_in_range(row, value, &n))
        return std::string();
    return "is not a whole number from " + std::to_string(row.min) + " to " +
           std::to_string(row.max);
}

// A URL's parts the daemon does not take: it refuses to start with them.
std::string url_extra_parts_problem(const std::string& value) {
    const std::string extra = ghttp_url_extra_parts(value);
    if (extra.empty())
        return std::string();
    return "has " + extra +
           ", which is not allowed (the daemon sends to paths of its own): give "
           "scheme, host and port only";
}

std::string url_problem(const std::string& value) {
    ghttp_url_origin parts;
    if (!ghttp_url_usable(value.c_str()) || !ghttp_url_parts(value, &parts))
        return "is not an http:// or https:// URL of a host and an optional port";
    return url_extra_parts_problem(value);
}

// One number or a timetable (settings/upload_timetable.h); a refused one leaves uploads
// uncapped, as 0 does.
std::string upload_cap_problem(const std::string& value) {
    upload_timetable timetable;
    return upload_timetable::parse(value, &timetable);
}

std::string required_problem(const std::string& value) {
    return value.empty() ? "is empty: the object store refuses every upload" : std::string();
}

const value_rule kValueRules[] = {
    {"STORAGE", "AK", required_problem},
    {"STORAGE", "SK", required_problem},
    {"CLOUD", "UPLOAD_URL", url_problem},
    {"CLOUD", "DEVICE_API_URL", url_problem},
    {"CLOUD", "CA_FILE",
     [](const std::string& v) {
         if (v.empty() || access(v.c_str(), R_OK) == 0)
             return std::string();
         return "cannot be read (" + errno_text(errno) + ")";
     }},
    {"CLOUD", "RETRY_MAX_SECONDS", nullptr},
    {"CLOUD", "MAX_UPLOAD_KBPS", upload_cap_problem},
    {"UPLOAD", "QUIET_SECONDS", nullptr},
    {"UPLOAD", "KEEP_FREE_MB", nullptr},
    {"UPLOAD", "TRANSFERS", nullptr},
    {"UPLOAD", "LISTING_SECONDS", nullptr},
};

void check_values(const std::string& path, const settings_values& values,
                  std::vector<check_line>* lines) {
    bool ok = true;
    for (const value_rule& rule : kValueRules) {
        const setting_entry* row = find_setting(rule.section, rule.key);
        if (row == nullptr)
            continue;
        const std::string& value = values.*row->field;
        const std::string problem =
            rule.problem != nullptr ? rule.problem(value) : whole_number_problem(*row, value);
        if (problem.empty())
            continue;
        ok = false;
        // Secrets are named, never shown; a URL is shown without its user-info.
        const bool secret = strcmp(rule.key, "SK") == 0 || strcmp(rule.key, "AK") == 0;
        const bool url = rule.problem == url_problem;
        const std::string shown =
            secret ? std::string() : " = " + (url ? ghttp_url_shown(value) : value);
        // A whole-number setting out of range falls back to its default, as does the cap.
        const bool defaulted = row->whole_number || rule.problem == upload_cap_problem;
        const std::string fix = defaulted ? std::string("; the daemon uses ") + row->default_value +
                                                " instead: correct it in " + path
                                          : "; correct it in " + path;
        add(lines, false,
            std::string("[") + rule.section + "] " + rule.key + shown + " " + problem + fix);
    }
    if (!values.metrics_file.empty()) {
        // A relative path is taken from the executable's directory, where the file is.
        const std::string metrics = values.metrics_file[0] == '/'
                                        ? values.metrics_file
                                        : path.substr(0, path.rfind('/') + 1) + values.metrics_file;
        const size_t slash = metrics.rfind('/');
        const std::string metrics_dir = slash == 0 ? std::string("/") : metrics.substr(0, slash);
        if (access(metrics_dir.c_str(), W_OK) != 0) {
            ok = false;
            add(lines, false,
                "[STATUS] METRICS_FILE = " + values.metrics_file +
                    ": its directory cannot be written (" + errno_text(errno) +
                    "); give the account write access there (and ReadWritePaths= in the unit)");
        }
    }
    if (ok)
        add(lines, true, path + ": ok (every value in range)");
}

// What a timetable was read as, and its entry in force now: the operator sees the cap the
// daemon will keep, in the host's local time. A single number needs no line of its own.
void check_upload_timetable(const settings_values& values, std::vector<check_line>* lines) {
    upload_timetable timetable;
    if (!upload_timetable::parse(values.upload_kbps, &timetable).empty() || timetable.is_fixed())
        return;
    const week_time now = local_week_time(time(nullptr));
    const upload_timetable_entry& entry =
        timetable.entries()[static_cast<size_t>(timetable.entry_in_force(now))];
    std::string in_force = upload_cap_text(entry.cap);
    if (entry.cap.kind == upload_cap_kind::pause) {
        in_force = "pause (no upload starts; one under way goes on at " +
                   upload_cap_text(timetable.under_way_cap_at(now)) + ")";
    }
    add(lines, true,
        "[CLOUD] MAX_UPLOAD_KBPS: ok (a timetable in local time, one cap shared by all "
        "uploads: " +
            timetable.describe() + "; in force now, " + week_time_text(now) + ": " + entry.text +
            ", " + in_force + ")");
}

}  // namespace

void check_config_file(const std::string& path, const settings_values& values,
                       std::vector<check_line>* lines) {
    check_owner_and_mode(path, lines);
    check_config_names_and_values(path, values, lines);
}

void check_config_names_and_values(const std::string& path, const settings_values& values,
                                   std::vector<check_line>* lines) {
    check_names(path, lines);
    check_values(path, values, lines);
    check_upload_timetable(values, lines);
}
