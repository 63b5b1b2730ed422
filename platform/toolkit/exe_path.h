// Where the running executable lives, read from /proc/self/exe. Used by the logger (its name
// and the log file's path) and by the media kit's configuration file. Safe from any thread.
#pragma once

#include <string>

namespace toolkit {

// Full path of the executable as it was at the first call; empty when /proc/self/exe could
// not be read then.
std::string exeFullPath();
// Directory of the executable with its trailing "/"; empty when unknown.
std::string exeDir();
// File name of the executable (the path after its last "/"); empty when unknown.
std::string exeName();

}  // namespace toolkit
