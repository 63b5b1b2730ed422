// Questions the daemon asks the host about itself: its executable's directory, whether
// another instance runs, and the IPv4 address of a network interface. Stateless; see each
// function for the thread it runs on.
#pragma once

#include <string>

// Fills buf with the directory of the running executable, trailing "/" included, and returns
// buf; null when /proc/self/exe cannot be read or its target does not fit (size - 1 bytes or
// more). Safe from any thread: uses only the caller's buffer.
char* get_exe_path(char* buf, int size);

// True when another live process was started under the same executable file name.
// Main thread, start-up only.
bool isSingleProcess();

// 0 with out set to the dotted IPv4 address of the named interface when it is up and has one;
// -1 otherwise, out unchanged. Main thread, start-up only.
int getIP(std::string name, std::string& out);
