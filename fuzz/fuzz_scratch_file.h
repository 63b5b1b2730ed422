// FuzzScratchFile: one private file that a fuzz target rewrites for every input, for code
// that reads its input from a path. Created under $TMPDIR (or /tmp) on first use, removed at
// process exit. One fuzz process, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The scratch file's path; the file holds exactly the given bytes when this returns.
// Aborts the fuzz run when the file cannot be written: a broken harness must not look clean.
const std::string& write_fuzz_scratch_file(const uint8_t* data, size_t size);
