/*
 * Turns an errno value into the generic category's message text.
 */
#include "common/errno_text.h"

#include <system_error>

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}
