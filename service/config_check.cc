// The --check driver: the settings read as the daemon reads them, then each check in turn, its
// lines printed as they come (a database or endpoint that makes the operator wait shows
// which check is running), and a closing line with the count.
#include "service/config_check.h"

#include <cstdlib>
#include <cstring>

#include "platform/toolkit/exe_path.h"
#include "service/host_utils.h"
#include "settings/credentials.h"

namespace {

// Prints the lines a check added, counts its failures and empties the list for the next.
void print_lines(FILE* out, std::vector<check_line>* lines, size_t* failed) {
    for (const check_line& line : *lines) {
        fprintf(out, "%s\n", line.text.c_str());
        if (!line.ok)
            ++*failed;
    }
    lines->clear();
    fflush(out);
}

}  // namespace

int run_config_check(FILE* out) {
    char exe_dir[1024];
    memset(exe_dir, 0, sizeof exe_dir);
    if (get_exe_path(exe_dir, sizeof exe_dir) == nullptr) {
        fprintf(out,
                "executable's directory: not found (/proc/self/exe unreadable or its path longer "
                "than 1022 bytes); run the installed executable by its full path\n");
        return 1;
    }
    const std::string dir = exe_dir;
    const std::string path = dir + "configstorage.ini";
    settings_values values;
    const std::string refusal = read_settings_file(path, &values);

    size_t failed = 0;
    std::vector<check_line> lines;
    if (!refusal.empty()) {
        // The daemon would refuse to start; the other checks show the defaults it would not use.
        lines.push_back({false, refusal});
    }
    std::vector<secret_source> sources;
    const std::vector<std::string> credential_problems =
        apply_credentials(std::getenv("CREDENTIALS_DIRECTORY"), &values, &sources);
    for (const std::string& problem : credential_problems) {
        lines.push_back({false, problem + "; the daemon refuses to start"});
    }
    if (credential_problems.empty()) {
        std::string said = "secrets: ok (";
        for (size_t i = 0; i < sources.size(); ++i) {
            said +=
                (i == 0 ? "" : "; ") + std::string(sources[i].setting) + " from " + sources[i].from;
        }
        lines.push_back({true, said + ")"});
    }
    check_config_file(path, values, &lines);
    print_lines(out, &lines, &failed);
    check_database(values, &lines);
    print_lines(out, &lines, &failed);
    check_endpoints(values, &lines);
    print_lines(out, &lines, &failed);
    check_directory(dir, &lines);
    print_lines(out, &lines, &failed);

    if (failed == 0) {
        fprintf(out, "all checks passed\n");
        return 0;
    }
    fprintf(out, "%zu check%s failed\n", failed, failed == 1 ? "" : "s");
    return 1;
}
