// The reload's judgement of configstorage.ini. Which settings need a restart, and why:
//   [DATAMATCH] NAME        the database host is the interface's address, looked up once at
//                           start-up;
//   [UPLOAD] TRANSFERS      the transfer threads and their watches are made once at start-up;
//   [UPLOAD] LISTING_SECONDS the listing schedule belongs to the directory watch the upload
//                           cycle sets up at its start;
//   [STATUS] METRICS_FILE   the metrics writer's thread and the backlog count are set up at
//                           start-up (and the unit's ReadWritePaths= is fixed per start).
// Everything else applies from the next file, exchange or refresh on.
#include "service/settings_reload.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/errno_text.h"
#include "service/config_check.h"
#include "settings/credentials.h"

const char kReloadFailedLine[] = "configstorage.ini reload failed: old settings kept";
const char kReloadedLine[] = "configstorage.ini reloaded";

namespace {

struct restart_only {
    std::string settings_values::*field;
    const char* why;
};

const restart_only kRestartOnly[] = {
    {&settings_values::interface_name,
     "the database host is the interface's address, looked up at start-up"},
    {&settings_values::transfers, "the transfer threads are started once"},
    {&settings_values::listing_seconds, "the listing schedule is set when the uploads start"},
    {&settings_values::metrics_file, "the metrics writer is set up at start-up"},
};

const setting_entry& row_of(std::string settings_values::*field) {
    size_t count = 0;
    const setting_entry* table = settings_table(&count);
    size_t i = 0;
    while (i + 1 < count && table[i].field != field) {
        ++i;
    }
    return table[i];
}

// The value the daemon would use: a whole number's text in range, or its default, else the
// text (an empty one gives the default).
std::string effective(const setting_entry& row, const std::string& text) {
    if (row.whole_number) {
        return std::to_string(whole_number_setting(row, text));
    }
    return text.empty() ? std::string(row.default_value) : text;
}

// Problems that keep the running settings: the start-up's refusals and --check's lines.
std::vector<std::string> problems_of(const std::string& path, const char* credentials_dir,
                                     settings_values* read) {
    std::vector<std::string> problems;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        // At start-up a missing file gives the defaults; at a reload it is far likelier gone
        // by mistake than meant.
        problems.push_back(path + ": " + errno_text(ENOENT) +
                           ": every setting would take its default; put the file back");
        return problems;
    }
    const std::string refusal = read_settings_file(path, read);
    if (!refusal.empty()) {
        problems.push_back(refusal);
        return problems;
    }
    for (const std::string& problem : apply_credentials(credentials_dir, read)) {
        problems.push_back(problem);
    }
    std::vector<check_line> checks;
    check_config_names_and_values(path, *read, &checks);
    for (const check_line& line : checks) {
        if (!line.ok) {
            problems.push_back(line.text);
        }
    }
    return problems;
}

}  // namespace

reload_decision decide_reload(const std::string& path, const char* credentials_dir,
                              const settings_values& running) {
    reload_decision d;
    settings_values read;
    d.lines = problems_of(path, credentials_dir, &read);
    if (!d.lines.empty()) {
        d.values = running;
        d.lines.push_back(kReloadFailedLine);
        return d;
    }
    for (const restart_only& r : kRestartOnly) {
        const setting_entry& row = row_of(r.field);
        const std::string was = effective(row, running.*r.field);
        const std::string now = effective(row, read.*r.field);
        if (was != now) {
            d.lines.push_back(std::string("[") + row.section + "] " + row.key + " = " + now +
                              " takes effect only at a restart (" + r.why + "); " + was +
                              " kept until then");
        }
        read.*r.field = running.*r.field;
    }
    std::string changed;
    size_t count = 0;
    const setting_entry* table = settings_table(&count);
    for (size_t i = 0; i < count; ++i) {
        const setting_entry& row = table[i];
        if (effective(row, running.*row.field) != effective(row, read.*row.field)) {
            // Names only: a secret's value, or a URL's user-info, is never printed.
            changed += (changed.empty() ? "" : ", ") + std::string(row.key);
        }
    }
    d.applied = true;
    d.values = read;
    d.lines.push_back(std::string(kReloadedLine) +
                      (changed.empty() ? ": nothing changed" : ": " + changed + " changed"));
    return d;
}
