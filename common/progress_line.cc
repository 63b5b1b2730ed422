// progress_line: vprintf on standard output, nothing more (see progress_line.h for why there
// is no flush).
#include "common/progress_line.h"

#include <cstdarg>
#include <cstdio>

void progress_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}
