// The two-line text of one log record, shared by the console and file channels:
//   <logger name>(<pid>) <source file> <line>
//   <YYYY-MM-DD HH:MM:SS.mmm> <level letter> | <function> <message>
// With colour, line 2 is wrapped in the level's SGR sequence and the reset sequence. Pure
// function of its arguments (plus the local time zone); safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/toolkit/logger.h"

namespace toolkit {

// 'T', 'D', 'I', 'W' or 'E'.
char logLevelLetter(LogLevel level);
// The SGR colour number of line 2 on the console: 34, 32, 36, 33, 31.
int logLevelColour(LogLevel level);

std::string formatLogRecord(const std::string& logger_name, pid_t pid, const LogContext& ctx,
                            bool colour);

}  // namespace toolkit
