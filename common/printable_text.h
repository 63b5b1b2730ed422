// printable_text: a text made safe to print on one line. File names and the services' answers
// come from outside; printed raw, a line feed in one of them would forge a line of its own.
// Used wherever the daemon prints a name or an answer; no state, safe from any thread.
#pragma once

#include <string>

// The text with every control byte escaped: line feed, carriage return and tab as "\n", "\r"
// and "\t", other bytes below 0x20 and 0x7f as "\xHH" (two lower-case hex digits), and the
// backslash as "\\" so that an escape can always be told from the same characters in a name.
// Every other byte, UTF-8 or not, is kept as it is.
std::string printable_text(const std::string& text);
