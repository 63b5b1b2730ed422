/*
 * Turns a log record into its two lines of text. The level helpers supply the letter and the
 * colour number, and the formatter puts them together with the shortened file name and the local
 * time.
 */
#include "platform/toolkit/log_format.h"

#include <time.h>

#include <cstdio>

namespace toolkit {

char logLevelLetter(LogLevel level) {
    static const char kLetters[] = {'T', 'D', 'I', 'W', 'E'};
    int i = static_cast<int>(level);
    return (i >= 0 && i <= 4) ? kLetters[i] : '?';
}

int logLevelColour(LogLevel level) {
    static const int kColours[] = {34, 32, 36, 33, 31};
    int i = static_cast<int>(level);
    // A level outside the enum gets 0, the SGR reset, so its line keeps the terminal's default
    // look.
    return (i >= 0 && i <= 4) ? kColours[i] : 0;
}

std::string formatLogRecord(const std::string& logger_name, pid_t pid, const LogContext& ctx,
                            bool colour) {
    // Only the file's own name: the build machine's directories mean nothing to an operator.
    std::string file = ctx.file;
    // "src/net/a.cc" becomes "a.cc"; a name without a slash stays whole.
    size_t slash = file.rfind('/');
    if (slash != std::string::npos)
        file.erase(0, slash + 1);

    std::string out = logger_name + "(" + std::to_string(pid) + ") " + file + " " +
                      std::to_string(ctx.line) + "\n";

    struct tm tm {};
    time_t secs = ctx.time.tv_sec;
    // The _r form fills the caller's struct instead of a shared static one, so threads can format
    // at the same time.
    localtime_r(&secs, &tm);
    char stamp[64];
    // Microseconds are cut, not rounded: 45678 prints as ".045".
    snprintf(stamp, sizeof(stamp), "%d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             static_cast<int>(ctx.time.tv_usec / 1000));

    if (colour)
        out += "\033[" + std::to_string(logLevelColour(ctx.level)) + "m";
    out += stamp;
    out += ' ';
    out += logLevelLetter(ctx.level);
    out += " | " + ctx.function + " " + ctx.message;
    if (colour)
        out += "\033[0m";
    out += "\n";
    return out;
}

}  // namespace toolkit
