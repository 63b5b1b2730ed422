// Reading MAX_UPLOAD_KBPS's timetable and finding the entry in force; see upload_timetable.h.
#include "settings/upload_timetable.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "common/printable_text.h"
#include "common/whole_number.h"

namespace {

// Turns the text of the upload cap setting into a schedule over the 10080 minutes of a week and
// answers which cap holds at a given time. parse splits the text at blanks, has read_entry read
// each token, then lays the entries out in week_: pairs of start minute and index into entries_,
// in ascending order. Lookups by time search week_ through slot_at, which wraps round the start of
// the week. A single number takes another path: week_ stays empty and fixed_ holds the cap, so the
// lookups test for an empty week_ first.
constexpr int kMinutesPerDay = 24 * 60;
constexpr int kDaysPerWeek = 7;
constexpr int64_t kMaxKibPerSecond = 999999999;
// Nine digits, as every whole-number setting: longer ones are typing slips.
constexpr size_t kMaxDigits = 9;
// A week of hourly entries fits; more is no timetable a person keeps.
constexpr size_t kMaxEntries = 200;

// The order fixes the day numbers, Mon 0 to Sun 6; day_of, local_week_time and the minute
// arithmetic all count on it.
const char* const kDayNames[kDaysPerWeek] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

std::string quoted(const std::string& text) {
    return "\"" + printable_text(text) + "\"";
}

// The remainders keep both numbers to two digits for a minute of zero or more, so the text fits
// the buffer: 1439 gives 23:59.
std::string clock_text(int minute) {
    char text[8];
    snprintf(text, sizeof text, "%02d:%02d", (minute / 60) % 24, minute % 60);
    return text;
}

std::vector<std::string> split_at_blanks(const std::string& text) {
    std::vector<std::string> tokens;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t')
            ++end;
        // Blanks at the end of the text leave end equal to at, and no empty token is added.
        if (end > at)
            tokens.push_back(text.substr(at, end - at));
        at = end;
    }
    return tokens;
}

int day_of(const std::string& name) {
    for (int d = 0; d < kDaysPerWeek; ++d) {
        if (strcasecmp(name.c_str(), kDayNames[d]) == 0)
            return d;
    }
    return -1;
}

// "HH:MM" with two digits each, 00:00 to 23:59.
bool minute_of(const std::string& text, int* minute) {
    const auto digit = [&text](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    // The length is tested first, so the indexes after it stay inside the text; "7:30" fails here,
    // "07:30" goes on to give 450.
    if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4))
        return false;
    const int hours = (text[0] - '0') * 10 + (text[1] - '0');
    const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
    if (hours > 23 || minutes > 59)
        return false;
    *minute = hours * 60 + minutes;
    return true;
}

// One entry's reading: "" when taken, else what is wrong with it.
std::string read_entry(const std::string& token, upload_timetable_entry* entry) {
    // "Mon-08:00,2000" splits at the comma, then at the dash: day 0, minute 480, rate 2000.
    // Without a dash entry->day keeps its initial value, which has to be negative to mean every
    // day.
    const size_t comma = token.find(',');
    if (comma == std::string::npos)
        return "has no rate: write [Ddd-]HH:MM,RATE, no blank around the comma";
    std::string when = token.substr(0, comma);
    const std::string rate = token.substr(comma + 1);
    const size_t dash = when.find('-');
    if (dash != std::string::npos) {
        const std::string day = when.substr(0, dash);
        entry->day = day_of(day);
        if (entry->day < 0)
            return quoted(day) + " is not a day: use Mon, Tue, Wed, Thu, Fri, Sat or Sun";
        when = when.substr(dash + 1);
    }
    if (!minute_of(when, &entry->minute))
        return quoted(when) + " is not a time of day: use HH:MM, 00:00 to 23:59";
    int64_t kib = 0;
    if (strcasecmp(rate.c_str(), "off") == 0) {
        entry->cap = {upload_cap_kind::none, 0};
    } else if (strcasecmp(rate.c_str(), "pause") == 0) {
        entry->cap = {upload_cap_kind::pause, 0};
    } else if (rate.size() <= kMaxDigits && parse_whole_number(rate, &kib) && kib > 0) {
        // Zero falls through to the next branch, which parses it again only to give it a message
        // of its own instead of the general one.
        entry->cap = {upload_cap_kind::rate, kib};
    } else if (rate.size() <= kMaxDigits && parse_whole_number(rate, &kib)) {
        return "a rate of 0 is not taken in a timetable: write off for no cap or pause for no "
               "uploads";
    } else {
        return quoted(rate) +
               " is not a rate: use whole KiB/s from 1 to 999999999 (no unit), off (no cap) or "
               "pause (no uploads)";
    }
    // The token is kept as written so that a later clash of times can quote it.
    entry->text = token;
    return std::string();
}

std::string entry_name(size_t index, const std::string& token) {
    return "entry " + std::to_string(index + 1) + " " + quoted(token);
}

}  // namespace

std::string upload_cap_text(const upload_cap& cap) {
    switch (cap.kind) {
        case upload_cap_kind::rate:
            return std::to_string(cap.kib_per_second) + " KiB/s";
        case upload_cap_kind::pause:
            return "pause";
        case upload_cap_kind::none:
            break;
    }
    return "no cap";
}

week_time local_week_time(time_t t) {
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr)
        return week_time{};
    // tm_wday counts from Sunday as 0, so adding 6 modulo 7 moves it to the table's order: Sunday
    // 0 becomes 6, Monday 1 becomes 0.
    return week_time{(local.tm_wday + 6) % kDaysPerWeek, local.tm_hour * 60 + local.tm_min};
}

std::string week_time_text(const week_time& t) {
    return std::string(kDayNames[t.day % kDaysPerWeek]) + " " + clock_text(t.minute);
}

upload_timetable upload_timetable::fixed(int64_t kib_per_second) {
    upload_timetable t;
    if (kib_per_second > 0)
        t.fixed_ = {upload_cap_kind::rate, kib_per_second};
    return t;
}

// *out is written only on success. A caller that wants a refused text to mean no cap must pass a
// fresh timetable, as apply_settings and live_settings_of do.
std::string upload_timetable::parse(const std::string& text, upload_timetable* out) {
    if (text.find_first_of("\r\n") != std::string::npos) {
        return "is given on more than one line (the key twice, or a line longer than the "
               "settings reader's 199 characters, which it cuts): give it once, on one line";
    }
    const std::vector<std::string> tokens = split_at_blanks(text);
    int64_t kib = 0;
    // Only a lone token without a comma is read as a fixed rate; "2000 3000" goes on as a
    // timetable and is refused at its first entry for having no rate.
    if (tokens.size() == 1 && tokens[0].find(',') == std::string::npos) {
        if (tokens[0].size() <= kMaxDigits && parse_whole_number(tokens[0], &kib) &&
            kib <= kMaxKibPerSecond) {
            *out = fixed(kib);
            return std::string();
        }
        return "is neither a whole number of KiB/s from 0 to 999999999 (0: no cap) nor a "
               "timetable of [Ddd-]HH:MM,RATE entries";
    }
    if (tokens.empty())
        return "is empty: give 0 for no cap";
    if (tokens.size() > kMaxEntries)
        return "has " + std::to_string(tokens.size()) + " entries, more than the " +
               std::to_string(kMaxEntries) + " a timetable may have";
    upload_timetable t;
    for (size_t i = 0; i < tokens.size(); ++i) {
        upload_timetable_entry entry;
        const std::string problem = read_entry(tokens[i], &entry);
        if (!problem.empty())
            return entry_name(i, tokens[i]) + ": " + problem;
        t.entries_.push_back(std::move(entry));
    }
    // Each minute of the week gets the entry that starts there: one of that day over one of
    // every day. Two of the same kind at one minute leave no way to tell which is meant.
    std::vector<int> owner(kDaysPerWeek * kMinutesPerDay, -1);
    // The order of the passes makes a day's own entry win. With "08:00,1000 Mon-08:00,500" the
    // first pass gives minute 480 of all seven days to entry 0, and the second replaces Monday's
    // with entry 1.
    for (const bool with_day : {false, true}) {
        for (size_t i = 0; i < t.entries_.size(); ++i) {
            const upload_timetable_entry& e = t.entries_[i];
            if ((e.day >= 0) != with_day)
                continue;
            for (int d = 0; d < kDaysPerWeek; ++d) {
                if (e.day >= 0 && e.day != d)
                    continue;
                // The index is the minute of the week: Tue 08:00 is 1 * 1440 + 480 = 1920.
                int& slot = owner[static_cast<size_t>(d * kMinutesPerDay + e.minute)];
                if (slot >= 0 && (t.entries_[static_cast<size_t>(slot)].day >= 0) == with_day) {
                    return entry_name(i, e.text) + ": has the same time as " +
                           entry_name(static_cast<size_t>(slot),
                                      t.entries_[static_cast<size_t>(slot)].text) +
                           "; give each time once (an entry with a day may share a time with "
                           "one without, and wins on that day)";
                }
                slot = static_cast<int>(i);
            }
        }
    }
    // Walking the minutes upwards leaves week_ sorted, which the binary search in slot_at needs.
    for (size_t m = 0; m < owner.size(); ++m) {
        if (owner[m] >= 0)
            t.week_.emplace_back(static_cast<int>(m), owner[m]);
    }
    *out = std::move(t);
    return std::string();
}

// week_ must not be empty, or size() - 1 would wrap; the callers test that. With slots at 480 and
// 1200, minute 480 itself gives slot 0, since an entry holds from its own minute, and minute 420
// gives slot 1, carried over from the week before.
size_t upload_timetable::slot_at(const week_time& t) const {
    const int now = t.day * kMinutesPerDay + t.minute;
    // The first slot after now; the one before it is in force, or the week's last one.
    const auto after =
        std::upper_bound(week_.begin(), week_.end(), now,
                         [](int minute, const std::pair<int, int>& s) { return minute < s.first; });
    return after == week_.begin() ? week_.size() - 1
                                  : static_cast<size_t>(after - week_.begin()) - 1;
}

int upload_timetable::entry_in_force(const week_time& t) const {
    return week_.empty() ? -1 : week_[slot_at(t)].second;
}

upload_cap upload_timetable::cap_at(const week_time& t) const {
    const int entry = entry_in_force(t);
    return entry < 0 ? fixed_ : entries_[static_cast<size_t>(entry)].cap;
}

// Differs from cap_at only during a pause, when it gives the cap that held before it: with Mon
// 08:00 at 2000 and Mon 20:00 on pause, Mon 21:00 gives 2000.
upload_cap upload_timetable::under_way_cap_at(const week_time& t) const {
    if (week_.empty())
        return fixed_;
    size_t slot = slot_at(t);
    // Back through the week, wrapping, to the latest entry that is no pause.
    for (size_t step = 0; step < week_.size(); ++step) {
        const upload_cap& cap = entries_[static_cast<size_t>(week_[slot].second)].cap;
        if (cap.kind != upload_cap_kind::pause)
            return cap;
        slot = slot == 0 ? week_.size() - 1 : slot - 1;
    }
    // Reached when every slot is a pause; the step count ends the walk after one full round.
    return upload_cap{};
}

// 0 means that no rate is set anywhere, as off and pause are passed over: 2000, off and 500 give
// 500.
int64_t upload_timetable::lowest_kib_per_second() const {
    int64_t lowest = fixed_.kind == upload_cap_kind::rate ? fixed_.kib_per_second : 0;
    for (const upload_timetable_entry& e : entries_) {
        if (e.cap.kind == upload_cap_kind::rate && (lowest == 0 || e.cap.kib_per_second < lowest))
            lowest = e.cap.kib_per_second;
    }
    return lowest;
}

std::string upload_timetable::describe() const {
    if (is_fixed())
        return upload_cap_text(fixed_) + " at all times";
    // Entries in week order: every day's first by their time, then each day's own.
    std::vector<const upload_timetable_entry*> order;
    // Pointers are sorted, not the entries, because week_ refers to entries_ by index.
    for (const upload_timetable_entry& e : entries_)
        order.push_back(&e);
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        return std::make_pair(a->day, a->minute) < std::make_pair(b->day, b->minute);
    });
    std::string text;
    for (const upload_timetable_entry* e : order) {
        text += text.empty() ? "" : ", ";
        // A negative day sorts before Monday's 0, so "Mon-08:00,500 20:00,pause" reads "every day
        // 20:00 pause, Mon 08:00 500 KiB/s".
        text += e->day < 0 ? std::string("every day") : kDayNames[e->day];
        text += " " + clock_text(e->minute) + " " + upload_cap_text(e->cap);
    }
    return text;
}
