// The upload timetable of CLOUD MAX_UPLOAD_KBPS, in tables: what good values are read as, the
// explanation a wrong entry gets, the entry in force at given local times across the day's
// and the week's wrap, the cap an upload under way keeps through a pause, and the local week
// time of a moment in two time zones.
#include "settings/upload_timetable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

enum { Mon, Tue, Wed, Thu, Fri, Sat, Sun };

week_time at(int day, int hours, int minutes) {
    return week_time{day, hours * 60 + minutes};
}

upload_timetable read(const std::string& text) {
    upload_timetable t;
    const std::string problem = upload_timetable::parse(text, &t);
    EXPECT_EQ(problem, "") << text;
    return t;
}

}  // namespace

TEST(UploadTimetable, GoodValuesAreReadAsWritten) {
    const struct {
        const char* text;
        const char* read_as;
        int64_t lowest;
    } cases[] = {
        {"0", "no cap at all times", 0},
        {"512", "512 KiB/s at all times", 512},
        {"007", "7 KiB/s at all times", 7},
        {"999999999", "999999999 KiB/s at all times", 999999999},
        {"08:00,512 19:00,off Sat-00:00,pause",
         "every day 08:00 512 KiB/s, every day 19:00 no cap, Sat 00:00 pause", 512},
        // Any order, blanks and tabs between entries, names in any case.
        {" sun-23:59,PAUSE\t 00:00,Off  mon-06:30,64 ",
         "every day 00:00 no cap, Mon 06:30 64 KiB/s, Sun 23:59 pause", 64},
        {"12:00,pause", "every day 12:00 pause", 0},
        // A day's own entry may share its minute with an every-day one.
        {"08:00,512 Sat-08:00,off Sun-08:00,off",
         "every day 08:00 512 KiB/s, Sat 08:00 no cap, Sun 08:00 no cap", 512},
    };
    for (const auto& c : cases) {
        const upload_timetable t = read(c.text);
        EXPECT_EQ(t.describe(), c.read_as) << c.text;
        EXPECT_EQ(t.lowest_kib_per_second(), c.lowest) << c.text;
    }
}

TEST(UploadTimetable, AWrongValueIsRefusedNamingTheEntryAndWhy) {
    const std::string time_form = "\" is not a time of day: use HH:MM, 00:00 to 23:59";
    const std::string rate_form =
        "\" is not a rate: use whole KiB/s from 1 to 999999999 (no unit), off (no cap) or pause "
        "(no uploads)";
    const std::string neither =
        "is neither a whole number of KiB/s from 0 to 999999999 (0: no cap) nor a timetable of "
        "[Ddd-]HH:MM,RATE entries";
    const struct {
        const char* text;
        std::string why;
    } cases[] = {
        {"1000000000", neither},
        {"-5", neither},
        {"5k", neither},
        {"1.5", neither},
        {"off", neither},
        {"08:00,512 19:00",
         "entry 2 \"19:00\": has no rate: write [Ddd-]HH:MM,RATE, no blank "
         "around the comma"},
        {"08:00, 512", "entry 1 \"08:00,\": \"\"" + rate_form.substr(1)},
        {"8:00,512", "entry 1 \"8:00,512\": \"8:00" + time_form},
        {"24:00,512", "entry 1 \"24:00,512\": \"24:00" + time_form},
        {"08:60,512", "entry 1 \"08:60,512\": \"08:60" + time_form},
        {"Mo-08:00,512",
         "entry 1 \"Mo-08:00,512\": \"Mo\" is not a day: use Mon, Tue, Wed, "
         "Thu, Fri, Sat or Sun"},
        {"Monday-08:00,512",
         "entry 1 \"Monday-08:00,512\": \"Monday\" is not a day: use Mon, "
         "Tue, Wed, Thu, Fri, Sat or Sun"},
        {"08:00,512K", "entry 1 \"08:00,512K\": \"512K" + rate_form},
        {"08:00,1000000000", "entry 1 \"08:00,1000000000\": \"1000000000" + rate_form},
        {"08:00,-1", "entry 1 \"08:00,-1\": \"-1" + rate_form},
        {"08:00,0",
         "entry 1 \"08:00,0\": a rate of 0 is not taken in a timetable: write off "
         "for no cap or pause for no uploads"},
        {"08:00,512 08:00,off",
         "entry 2 \"08:00,off\": has the same time as entry 1 \"08:00,512\"; give each time once "
         "(an entry with a day may share a time with one without, and wins on that day)"},
        {"Sat-08:00,512 sat-08:00,off",
         "entry 2 \"sat-08:00,off\": has the same time as entry 1 \"Sat-08:00,512\"; give each "
         "time once (an entry with a day may share a time with one without, and wins on that "
         "day)"},
        {"08:00,512\n19:00,off",
         "is given on more than one line (the key twice, or a line longer than the settings "
         "reader's 199 characters, which it cuts): give it once, on one line"},
        {"08:00,\x1b[2J", "entry 1 \"08:00,\\x1b[2J\": \"\\x1b[2J" + rate_form},
    };
    for (const auto& c : cases) {
        upload_timetable t = upload_timetable::fixed(77);
        EXPECT_EQ(upload_timetable::parse(c.text, &t), c.why) << c.text;
        EXPECT_EQ(t.describe(), "77 KiB/s at all times") << "left as it was: " << c.text;
    }
}

// The latest entry at or before the moment is in force; before a day's first entry the
// previous day's last one, before the week's first the week's last.
TEST(UploadTimetable, TheEntryInForceIsTheLatestAtOrBeforeNowAcrossDayAndWeek) {
    const upload_timetable daily = read("08:00,512 19:00,off 23:30,pause");
    const upload_timetable weekly = read("Mon-08:00,512 Fri-19:00,off Sat-00:00,pause");
    const upload_timetable mixed = read("08:00,512 19:00,off Sat-08:00,pause Sun-00:00,64");
    const struct {
        const upload_timetable* t;
        week_time now;
        const char* entry;
        upload_cap cap;
    } cases[] = {
        {&daily, at(Tue, 8, 0), "08:00,512", {upload_cap_kind::rate, 512}},
        {&daily, at(Tue, 18, 59), "08:00,512", {upload_cap_kind::rate, 512}},
        {&daily, at(Tue, 19, 0), "19:00,off", {upload_cap_kind::none, 0}},
        {&daily, at(Tue, 23, 30), "23:30,pause", {upload_cap_kind::pause, 0}},
        {&daily, at(Wed, 0, 0), "23:30,pause", {upload_cap_kind::pause, 0}},  // the day before
        {&daily, at(Wed, 7, 59), "23:30,pause", {upload_cap_kind::pause, 0}},
        {&daily,
         at(Mon, 0, 0),
         "23:30,pause",
         {upload_cap_kind::pause, 0}},  // Sunday's, a week wrap
        {&weekly, at(Mon, 7, 59), "Sat-00:00,pause", {upload_cap_kind::pause, 0}},  // last week's
        {&weekly, at(Mon, 8, 0), "Mon-08:00,512", {upload_cap_kind::rate, 512}},
        {&weekly, at(Thu, 23, 59), "Mon-08:00,512", {upload_cap_kind::rate, 512}},
        {&weekly, at(Fri, 19, 0), "Fri-19:00,off", {upload_cap_kind::none, 0}},
        {&weekly, at(Sun, 23, 59), "Sat-00:00,pause", {upload_cap_kind::pause, 0}},
        {&mixed, at(Sat, 7, 59), "19:00,off", {upload_cap_kind::none, 0}},        // Friday's 19:00
        {&mixed, at(Sat, 8, 0), "Sat-08:00,pause", {upload_cap_kind::pause, 0}},  // the day's own
        {&mixed, at(Sat, 19, 0), "19:00,off", {upload_cap_kind::none, 0}},
        {&mixed, at(Sun, 0, 0), "Sun-00:00,64", {upload_cap_kind::rate, 64}},
        {&mixed, at(Sun, 8, 0), "08:00,512", {upload_cap_kind::rate, 512}},
        {&mixed, at(Mon, 7, 0), "19:00,off", {upload_cap_kind::none, 0}},  // Sunday's 19:00
    };
    for (const auto& c : cases) {
        const int entry = c.t->entry_in_force(c.now);
        ASSERT_GE(entry, 0) << week_time_text(c.now);
        EXPECT_EQ(c.t->entries()[static_cast<size_t>(entry)].text, c.entry)
            << week_time_text(c.now);
        EXPECT_TRUE(c.t->cap_at(c.now) == c.cap) << week_time_text(c.now);
    }
    EXPECT_EQ(upload_timetable::fixed(512).entry_in_force(at(Wed, 12, 0)), -1);
    EXPECT_TRUE((upload_timetable::fixed(512).cap_at(at(Wed, 12, 0)) ==
                 upload_cap{upload_cap_kind::rate, 512}));
    EXPECT_TRUE(upload_timetable::fixed(0).cap_at(at(Wed, 12, 0)) == upload_cap{});
}

// An upload that a pause meets goes on at the cap of the latest entry before the pause.
TEST(UploadTimetable, AnUploadUnderWayKeepsTheCapBeforeThePause) {
    const struct {
        const char* text;
        week_time now;
        upload_cap under_way;
    } cases[] = {
        {"08:00,512 12:00,pause 13:00,off", at(Tue, 12, 30), {upload_cap_kind::rate, 512}},
        {"08:00,off 12:00,pause 13:00,512", at(Tue, 12, 30), {upload_cap_kind::none, 0}},
        {"08:00,512 12:00,pause 12:30,pause", at(Tue, 12, 45), {upload_cap_kind::rate, 512}},
        // Back across the week's start to Sunday's entry.
        {"Mon-00:00,pause Sun-20:00,256", at(Mon, 1, 0), {upload_cap_kind::rate, 256}},
        {"08:00,512 12:00,pause", at(Tue, 9, 0), {upload_cap_kind::rate, 512}},  // no pause now
        {"00:00,pause", at(Tue, 9, 0), {upload_cap_kind::none, 0}},  // nothing before but pauses
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(read(c.text).under_way_cap_at(c.now) == c.under_way)
            << c.text << " at " << week_time_text(c.now);
    }
}

// Monday 2024-01-01 00:00 UTC, in UTC and an hour east of it (a POSIX zone, no tz database).
TEST(UploadTimetable, LocalWeekTimeFollowsTheTimeZone) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    const time_t monday_midnight_utc = 1704067200;
    const struct {
        const char* zone;
        time_t t;
        const char* local;
    } cases[] = {
        {"UTC0", monday_midnight_utc, "Mon 00:00"},
        {"UTC0", monday_midnight_utc - 60, "Sun 23:59"},
        {"UTC0", monday_midnight_utc + 6 * 86400 + 23 * 3600 + 59 * 60 + 59, "Sun 23:59"},
        {"CET-1", monday_midnight_utc - 60, "Mon 00:59"},
        {"CET-1", monday_midnight_utc - 3601, "Sun 23:59"},
    };
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        EXPECT_EQ(week_time_text(local_week_time(c.t)), c.local) << c.zone << " " << c.t;
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
