// state_directory: where the daemon keeps its own state (the report journal, its side files
// and their temporary files): "<executable path>.state", a directory beside the executable
// owned by the daemon's account with mode 0700, so that no member of the recording
// directory's group can plant, claim or change anything there. The package makes it at
// install; the daemon makes it when it is missing and checks it at every start. Called by the
// daemon's start-up on the main thread.
#pragma once

#include <string>

// The state directory of the executable at exe_path.
std::string state_directory_of(const std::string& exe_path);

// Makes the directory at path (mode 0700) when it is missing, then checks it without following
// a link: a directory owned by this account (or root) that no one else may enter. Empty when
// it may be used; otherwise the one line that says what is wrong and what to do.
std::string prepare_state_directory(const std::string& path);
