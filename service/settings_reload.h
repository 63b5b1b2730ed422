// settings_reload: what a SIGHUP makes of configstorage.ini. The file is read and judged as at
// start-up (the same owner and mode refusal, the secrets from $CREDENTIALS_DIRECTORY) and as
// --check judges it without the network (its lines, unknown names, every value); any problem
// keeps every running setting. Settings that only take effect at a start keep their running
// value, each with a line. Pure apart from reading the files: the reload action
// (service/reload_action.h) calls it on the signal relay's thread and applies the answer.
#pragma once

#include <string>
#include <vector>

#include "settings/settings_table.h"

struct reload_decision {
    bool applied = false;            // false: nothing changes, the running settings stay
    std::vector<std::string> lines;  // to print, one each, without the newline
    settings_values values;          // the settings in force afterwards
};

// The decision on the file at path against running, the settings in force (secrets
// included). credentials_dir is $CREDENTIALS_DIRECTORY (null or empty: none). The lines name
// secrets, never show them.
reload_decision decide_reload(const std::string& path, const char* credentials_dir,
                              const settings_values& running);

// The last line of a refused reload, and of one applied.
extern const char kReloadFailedLine[];
extern const char kReloadedLine[];
