// The work behind get_exe_path, on any symbolic link: get_exe_path passes /proc/self/exe,
// tests pass links of their own. Safe from any thread: uses only the caller's buffer.
#pragma once

// Fills buf with the directory part, trailing "/" included, of the target of link_path and
// returns buf. Null when the link cannot be read, its target has size - 1 bytes or more (a
// target that fills the buffer counts as cut off), or the target holds no "/".
char* exe_dir_from_link(const char* link_path, char* buf, int size);
