/*
 * Reduces command-line bytes to a bare program name, without needing a terminating NUL.
 */
#include "service/process_name.h"

std::string process_name_from_cmdline(const char* cmdline, size_t len) {
    size_t word_len = 0;
    while (word_len < len && cmdline[word_len] != ' ' && cmdline[word_len] != '\0')
        ++word_len;
    if (word_len >= kProcessWordMax)
        return std::string();
    std::string word(cmdline, word_len);
    size_t slash = word.rfind('/');
    // For "/usr/bin/foo" slash is 8, so substr(9) gives "foo".
    return slash == std::string::npos ? word : word.substr(slash + 1);
}
