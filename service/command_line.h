// The two questions the executable answers without starting: --version and --help. Called by
// main before anything else; --check is main's too (config_check.h); every other argument is
// ignored, as launchers have always passed whatever they liked.
#pragma once

#include <cstdio>

// When argv[1] is "--version" or "--help", prints the answer to out and returns true (the
// process then exits with 0); false for no argument or any other one.
bool answer_command_line(int argc, const char* const* argv, FILE* out);
