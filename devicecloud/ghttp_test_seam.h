// Test seam of the ghttp client, process-wide: a hook called after every step read from a
// body file, with the file and the bytes of it read so far. Tests use it to make a file grow,
// shrink or vanish in the middle of a send. The default (null) calls nothing. Set it before
// requests start and clear it afterwards.
#pragma once

#include <cstdint>

typedef void (*GhttpBodyFileHook)(int fd, int64_t bytesRead);
void ghttp_set_body_file_hook_for_test(GhttpBodyFileHook hook);
