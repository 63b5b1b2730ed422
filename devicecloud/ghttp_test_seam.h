// Test seams of the ghttp client, process-wide. Set them before requests start and restore
// them afterwards.
#pragma once

#include <cstdint>

// A hook called after every step read from a body file, with the file and the bytes of it
// read so far. Tests use it to make a file grow, shrink or vanish in the middle of a send.
// The default (null) calls nothing.
typedef void (*ghttp_body_file_hook)(int fd, int64_t bytesRead);
void ghttp_set_body_file_hook_for_test(ghttp_body_file_hook hook);

// The time-out in milliseconds that every request created from now on starts with, so that
// tests reach a time-out quickly whichever operation sends the request; 0 (or less) restores
// the client's own 10 s. ghttp_set_timeout still changes a single request.
void ghttp_set_default_timeout_for_test(long ms);
