// Fuzz target: configstorage.ini read as the daemon reads it at start-up, from a file whose
// content is the fuzz input. Every setting must come out usable: a missing, empty or
// unreadable value gives its default, a number is always inside its range, and reading is
// repeatable. (A key given twice, or a line continued by an indented one, reads as the values
// joined by a line feed: that is the reader library's own rule and not checked here.)
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_scratch_file.h"
#include "settings/settings_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = write_fuzz_scratch_file(data, size);
    const settings_values values = read_settings(path);

    size_t count = 0;
    const setting_entry* table = settings_table(&count);
    for (size_t i = 0; i < count; ++i) {
        const std::string& value = values.*table[i].field;
        if (table[i].default_value[0] != '\0')
            FUZZ_CHECK(!value.empty());
        if (table[i].whole_number) {
            const int64_t n = whole_number_setting(table[i], value);
            FUZZ_CHECK(n >= table[i].min && n <= table[i].max);
        }
    }
    const settings_values again = read_settings(path);
    for (size_t i = 0; i < count; ++i)
        FUZZ_CHECK(values.*table[i].field == again.*table[i].field);
    return 0;
}
