// segment-uploader --check: checks a configuration before the service is enabled, without
// starting it. It reads configstorage.ini beside the executable as the daemon would, then
// checks the file itself, the database, the two cloud endpoints and the directory, and prints
// one line for each: "<what>: ok ..." or "<what>: <what is wrong>; <how to fix it>". Starts no
// timer, uploads nothing, writes nothing but a test file of its own (removed at once) and
// touches no segment. Called by main on the main thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "settings/settings_table.h"

// One line of the check's answer.
struct check_line {
    bool ok = true;
    std::string text;  // without the newline
};

// Runs every check and prints its lines to out; the process's exit status: 0 only when every
// check passed, 1 otherwise.
int run_config_check(FILE* out);

// The checks, each adding its lines. dir is the executable's directory, ending in "/".
// The file's owner and mode, its lines, unknown names and values out of range.
void check_config_file(const std::string& path, const settings_values& values,
                       std::vector<check_line>* lines);
// The same without the owner and mode: its lines, unknown names and the values. A reload
// (SIGHUP) runs these on the file it is about to apply, on the signal relay's thread.
void check_config_names_and_values(const std::string& path, const settings_values& values,
                                   std::vector<check_line>* lines);
// Database login and the channel query; the object store and the device API reachable.
void check_database(const settings_values& values, std::vector<check_line>* lines);
void check_endpoints(const settings_values& values, std::vector<check_line>* lines);
// The directory writable (a test file made and removed) and whether leases can be taken.
void check_directory(const std::string& dir, std::vector<check_line>* lines);
