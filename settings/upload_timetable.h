// upload_timetable: CLOUD MAX_UPLOAD_KBPS read as the upload cap by the time of the week. The
// value is one whole number (a cap at all times in KiB/s; 0: no cap) or a timetable of entries
// "[Ddd-]HH:MM,RATE" apart by blanks, in local time: Ddd is Mon, Tue, Wed, Thu, Fri, Sat or
// Sun (none: every day), RATE whole KiB/s from 1 to 999999999, "off" (no cap) or "pause" (no
// upload starts). The entry in force is the latest at or before now, going back across days
// and the week's start: before a day's first entry, the previous day's last one holds. An
// entry with a day wins over one without at the same minute of that day.
//
// Pure values and functions: apply_settings makes one on the main thread at start-up, the
// --check lines read it, and the upload rate limit keeps its own copy (any thread).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

enum class upload_cap_kind { none, rate, pause };

// The cap an entry (or a single number) sets.
struct upload_cap {
    upload_cap_kind kind = upload_cap_kind::none;
    int64_t kib_per_second = 0;  // kind rate only

    bool operator==(const upload_cap& o) const {
        return kind == o.kind && kib_per_second == o.kib_per_second;
    }
    bool operator!=(const upload_cap& o) const { return !(*this == o); }
};

// "512 KiB/s", "no cap" or "pause".
std::string upload_cap_text(const upload_cap& cap);

// A moment as the timetable reads it: the local day of the week and minute of the day.
struct week_time {
    int day = 0;     // 0 Monday ... 6 Sunday
    int minute = 0;  // 0 (00:00) to 1439 (23:59)
};

// The local week time of t (the process's time zone).
week_time local_week_time(time_t t);

// "Mon 08:05"
std::string week_time_text(const week_time& t);

struct upload_timetable_entry {
    int day = -1;      // 0 Monday ... 6 Sunday; -1 every day
    int minute = 0;    // of the day
    upload_cap cap;    // never kind none with a rate
    std::string text;  // as written, "Sat-00:00,pause"
};

class upload_timetable {
  public:
    // No cap at any time.
    upload_timetable() = default;
    // The same cap at all times; 0 or less: no cap.
    static upload_timetable fixed(int64_t kib_per_second);

    // Reads a MAX_UPLOAD_KBPS value into *out: "" when taken, else why not, naming the first
    // wrong entry and what is wrong with it (*out untouched then).
    static std::string parse(const std::string& text, upload_timetable* out);

    // True for a single number: no entries, the same cap at all times.
    bool is_fixed() const { return entries_.empty(); }
    // The entries in the order written.
    const std::vector<upload_timetable_entry>& entries() const { return entries_; }

    // The index in entries() of the entry in force at t; -1 for a single number.
    int entry_in_force(const week_time& t) const;
    // The cap in force at t: what a new upload meets.
    upload_cap cap_at(const week_time& t) const;
    // The cap an upload under way keeps at t: cap_at(t), except during a pause, when it is the
    // cap of the latest entry before it that is no pause (no cap when every entry pauses), so
    // that an upload a pause meets is finished as it was sent, neither cut short nor lost.
    upload_cap under_way_cap_at(const week_time& t) const;
    // The lowest rate in KiB/s that any entry (or the single number) sets; 0 when none caps.
    int64_t lowest_kib_per_second() const;

    // What was read, for --check: "512 KiB/s at all times", or each entry in week order,
    // "every day 08:00 512 KiB/s, every day 19:00 no cap, Sat 00:00 pause".
    std::string describe() const;

  private:
    // The slot of the week in force at t: an index into week_.
    size_t slot_at(const week_time& t) const;

    upload_cap fixed_;
    std::vector<upload_timetable_entry> entries_;
    // Every minute of the week that an entry starts at, with that entry's index, ascending;
    // a daily entry has seven.
    std::vector<std::pair<int, int>> week_;
};
