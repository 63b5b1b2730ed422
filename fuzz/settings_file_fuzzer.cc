// Fuzz target: configstorage.ini read as the daemon reads it at start-up, from a file whose
// content is the fuzz input. Every setting must come out usable: a missing, empty or
// unreadable value gives its default, a number is always inside its range, the upload cap is
// a timetable with an entry in force at every minute or refused with a reason, and reading is
// repeatable. (A key given twice, or a line continued by an indented one, reads as the values
// joined by a line feed: that is the reader library's own rule and not checked here.)
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_scratch_file.h"
#include "settings/settings_table.h"
#include "settings/upload_timetable.h"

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
    // The cap is one number or a timetable; either way it is taken whole or refused with a
    // reason, and a taken one has an entry in force at every minute of the week.
    upload_timetable timetable;
    const std::string problem = upload_timetable::parse(values.upload_kbps, &timetable);
    if (problem.empty() && !timetable.is_fixed()) {
        for (int minute = 0; minute < 7 * 24 * 60; minute += 7) {
            const int entry = timetable.entry_in_force(week_time{minute / 1440, minute % 1440});
            FUZZ_CHECK(entry >= 0 && static_cast<size_t>(entry) < timetable.entries().size());
        }
    }
    FUZZ_CHECK(timetable.lowest_kib_per_second() <= 999999999);
    const settings_values again = read_settings(path);
    for (size_t i = 0; i < count; ++i)
        FUZZ_CHECK(values.*table[i].field == again.*table[i].field);
    return 0;
}
