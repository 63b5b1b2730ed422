// The monitoring state and its text: what the hooks add up to, how a pass's tally is
// published, and the rendered file as the format's reference parser reads it.
#include "status/metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "common/replace_file.h"
#include "status/metrics_text.h"
#include "tests/support/metrics_reader.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int64_t kNow = 1700000100000;  // Unix ms

// Takes a snapshot through the whole path a scraper would see: render to text, write to a file,
// parse it back. A parse failure is recorded with the parser's message and an empty result is
// returned, because gtest's ASSERT macros cannot be used in a function that returns a value.
parsed_metrics rendered(const metrics_snapshot& s, int64_t now_ms = kNow) {
    temp_dir dir;
    const std::string path = dir.file("m.prom");
    // No flush is asked for: the file is read back at once and its directory ends with this
    // function.
    EXPECT_EQ(
        replace_file(path, render_metrics(s, now_ms, "1.2.3", "abc1234"), 0644, flush_to_disk::no),
        "");
    std::string error;
    std::optional<parsed_metrics> parsed = read_metrics_file(path, &error);
    EXPECT_TRUE(parsed) << error;
    return parsed.value_or(parsed_metrics{});
}

}  // namespace

// Feeds each hook known amounts, then compares the parsed file with the sums worked out by hand.
// Types, values and the number of samples are all checked, so a family or series that is added,
// lost or renamed fails here.
TEST(Metrics, RealParserReadsEveryFamilyWithItsTypeAndValue) {
    metrics_reset_for_test();
    metrics_upload_attempt(true, 100);
    metrics_upload_attempt(true, 150);
    // The bytes of a failed upload are left out of the total: 100 + 150 = 250, without the 999.
    metrics_upload_attempt(false, 999);
    metrics_report_attempt(true);
    metrics_report_attempt(false);
    metrics_report_attempt(false);
    metrics_set_reports_parked(4);
    metrics_set_reports_refused(1);
    metrics_set_clock_waiting(true);
    // A quarter is exact in binary, so the value can be compared for equality after its trip
    // through text.
    metrics_set_clock_offset(-86400.25);
    // The first arguments add up to the flushes (1 + 0 = 1) and the second ones to the bytes (120
    // + 80 = 200).
    metrics_journal_written(1, 120);
    metrics_journal_written(0, 80);
    metrics_registry_refreshed(3);
    metrics_segment_evicted(4096);
    metrics_segment_evicted(1000);
    // The argument says that the reload failed: true makes last_reload_failed 1.
    metrics_reload_done(true);
    // The negative value counts as 0. So 0.1, 0.25 and that 0 fall in the 0.25 bucket (3), 0.7
    // brings le 1 to 4, 3.0 brings le 5 to 5, and 4000 is only in +Inf (6). The sum is 0.1 + 0.25
    // + 0.7 + 3 + 4000 + 0 = 4004.05.
    for (const double seconds : {0.1, 0.25, 0.7, 3.0, 4000.0, -2.0}) {
        metrics_segment_stored(seconds);  // the last from a clock stepped back: fresh
    }
    metrics_set_upload_cap(512, true);
    {
        // The pass ends with this block, before the snapshot is read; read inside it, the backlog
        // would still be that of the start.
        const metrics_pass pass;
        metrics_pass_waiting(kNow - 30000, 20);
        // Given second but older, so it sets the age: 90500 ms is 90.5 s. The backlog is both
        // segments, 20 + 10 = 30 bytes.
        metrics_pass_waiting(kNow - 90500, 10);
        metrics_pass_skipped("unknown_channel");
        metrics_pass_skipped("unknown_channel");
        // A quote, a backslash and a newline each have to be escaped in a label value. The
        // expected key below holds them in escaped form, the newline as a backslash and an n.
        metrics_pass_skipped("odd \"reason\" \\ with\nline");
    }
    // One snapshot serves both the rendering and the later timestamp checks, so the two sides
    // speak of the same moments.
    const metrics_snapshot s = metrics_read();
    EXPECT_GT(s.last_upload_success_ms, 0);
    const parsed_metrics m = rendered(s);

    // Counter families are listed without the _total suffix that their samples carry in the next
    // map.
    const std::map<std::string, std::string> types = {
        {"segment_uploader_build_info", "gauge"},
        {"segment_uploader_backlog_files", "gauge"},
        {"segment_uploader_backlog_bytes", "gauge"},
        {"segment_uploader_oldest_segment_age_seconds", "gauge"},
        {"segment_uploader_uploads", "counter"},
        {"segment_uploader_upload_bytes", "counter"},
        {"segment_uploader_reports", "counter"},
        {"segment_uploader_reports_parked", "gauge"},
        {"segment_uploader_reports_refused", "gauge"},
        {"segment_uploader_clock_waiting", "gauge"},
        {"segment_uploader_clock_offset_seconds", "gauge"},
        {"segment_uploader_reports_dropped", "counter"},
        {"segment_uploader_journal_flushes", "counter"},
        {"segment_uploader_journal_written_bytes", "counter"},
        {"segment_uploader_last_upload_success_timestamp_seconds", "gauge"},
        {"segment_uploader_registry_channels", "gauge"},
        {"segment_uploader_registry_last_refresh_success_timestamp_seconds", "gauge"},
        {"segment_uploader_skipped_files", "gauge"},
        {"segment_uploader_evicted_files", "counter"},
        {"segment_uploader_evicted_bytes", "counter"},
        {"segment_uploader_segment_freshness_seconds", "histogram"},
        {"segment_uploader_upload_cap_kibps", "gauge"},
        {"segment_uploader_uploads_paused", "gauge"},
        {"segment_uploader_last_reload_failed", "gauge"},
        {"segment_uploader_last_reload_timestamp_seconds", "gauge"},
    };
    EXPECT_EQ(m.types, types);

    const std::map<std::string, double> values = {
        {"segment_uploader_build_info{build=\"abc1234\",version=\"1.2.3\"}", 1},
        {"segment_uploader_backlog_files", 2},
        {"segment_uploader_backlog_bytes", 30},
        {"segment_uploader_oldest_segment_age_seconds", 90.5},
        {"segment_uploader_uploads_total{result=\"ok\"}", 2},
        {"segment_uploader_uploads_total{result=\"failed\"}", 1},
        {"segment_uploader_upload_bytes_total", 250},
        {"segment_uploader_reports_total{result=\"ok\"}", 1},
        {"segment_uploader_reports_total{result=\"failed\"}", 2},
        {"segment_uploader_reports_parked", 4},
        {"segment_uploader_reports_refused", 1},
        {"segment_uploader_clock_waiting", 1},
        {"segment_uploader_clock_offset_seconds", -86400.25},
        {"segment_uploader_reports_dropped_total", 0},
        {"segment_uploader_journal_flushes_total", 1},
        {"segment_uploader_journal_written_bytes_total", 200},
        {"segment_uploader_registry_channels", 3},
        {"segment_uploader_evicted_files_total", 2},
        {"segment_uploader_evicted_bytes_total", 5096},
        {"segment_uploader_last_reload_failed", 1},
        // Cumulative buckets, each bound inclusive.
        {"segment_uploader_segment_freshness_seconds_bucket{le=\"0.25\"}", 3},
        {"segment_uploader_segment_freshness_seconds_bucket{le=\"0.5\"}", 3},
        {"segment_uploader_segment_freshness_seconds_bucket{le=\"1\"}", 4},
        {"segment_uploader_segment_freshness_seconds_bucket{le=\"2\"}", 4},
        {"segment_uploader_segment_freshness_seconds_bucket{le=\"5\"}", 5},
        {"segment_uploader_segment_freshness_seconds_bucket{le=\"10\"}", 5},
        {"segment_uploader_segment_freshness_seconds_bucket{le=\"30\"}", 5},
        {"segment_uploader_segment_freshness_seconds_bucket{le=\"60\"}", 5},
        {"segment_uploader_segment_freshness_seconds_bucket{le=\"300\"}", 5},
        {"segment_uploader_segment_freshness_seconds_bucket{le=\"1800\"}", 5},
        {"segment_uploader_segment_freshness_seconds_bucket{le=\"+Inf\"}", 6},
        {"segment_uploader_segment_freshness_seconds_sum", 4004.05},
        {"segment_uploader_segment_freshness_seconds_count", 6},
        {"segment_uploader_upload_cap_kibps", 512},
        {"segment_uploader_uploads_paused", 1},
        {"segment_uploader_skipped_files{reason=\"unknown_channel\"}", 2},
        {"segment_uploader_skipped_files{reason=\"bad_name\"}", 0},
        {"segment_uploader_skipped_files{reason=\"no_substream\"}", 0},
        {"segment_uploader_skipped_files{reason=\"object_key_too_long\"}", 0},
        {"segment_uploader_skipped_files{reason=\"not_regular_file\"}", 0},
        {"segment_uploader_skipped_files{reason=\"still_being_written\"}", 0},
        {"segment_uploader_skipped_files{reason=\"odd \\\"reason\\\" \\\\ with\\nline\"}", 1},
    };
    for (const auto& [key, value] : values)
        EXPECT_EQ(m.at(key), value) << key;
    // The three timestamps come from the real clock, not from kNow, so they are compared with the
    // snapshot, converted from milliseconds to seconds, within a millisecond.
    EXPECT_NEAR(m.at("segment_uploader_last_upload_success_timestamp_seconds"),
                s.last_upload_success_ms / 1000.0, 0.001);
    EXPECT_NEAR(m.at("segment_uploader_registry_last_refresh_success_timestamp_seconds"),
                s.registry_refresh_success_ms / 1000.0, 0.001);
    EXPECT_NEAR(m.at("segment_uploader_last_reload_timestamp_seconds"), s.last_reload_ms / 1000.0,
                0.001);
    EXPECT_GT(s.last_reload_ms, 0);
    // The three are the timestamps checked above, which are not in the map. The count catches a
    // sample that nobody expected.
    EXPECT_EQ(m.samples.size(), values.size() + 3);
}

TEST(Metrics, StartUpStateIsAllZeroAndTheAgeIsZeroWhenNothingWaits) {
    metrics_reset_for_test();
    const parsed_metrics m = rendered(metrics_read());
    for (const auto& [key, value] : m.samples) {
        // The build info sample is the constant 1, so it is left out. Searching backwards from
        // position 0 can match only there, which makes this a test for a prefix.
        if (key.rfind("segment_uploader_build_info", 0) != 0) {
            EXPECT_EQ(value, 0) << key;
        }
    }
    // Every reason the pass knows has its series from the start, so that an alert on a rise
    // sees it go up from 0.
    for (const char* reason : {"bad_name", "unknown_channel", "no_substream", "object_key_too_long",
                               "not_regular_file", "still_being_written"}) {
        EXPECT_EQ(m.at("segment_uploader_skipped_files{reason=\"" + std::string(reason) + "\"}"), 0)
            << reason;
    }
    // A segment named after the future (a recorder's clock ahead) is no negative age.
    {
        const metrics_pass pass;
        // The age would be -5 s and is shown as 0.
        metrics_pass_waiting(kNow + 5000, 1);
    }
    EXPECT_EQ(rendered(metrics_read()).at("segment_uploader_oldest_segment_age_seconds"), 0);
    // One named before the epoch's earliest (0_-9223372036854775808_K.ts): the age saturates
    // at the largest instead of overflowing.
    {
        const metrics_pass pass;
        // Subtracting INT64_MIN from a positive time does not fit in 64 bits, so the age stops at
        // INT64_MAX ms, 9223372036854775807, written as seconds with three decimals.
        metrics_pass_waiting(INT64_MIN, 1);
    }
    // Compared as text and not through the parser: a double this large has no room for the
    // fraction, so the last digits would be lost.
    EXPECT_NE(render_metrics(metrics_read(), kNow, "v", "b")
                  .find("\nsegment_uploader_oldest_segment_age_seconds 9223372036854775.807\n"),
              std::string::npos);
}

TEST(Metrics, APassPublishesItsTallyWholeAndTheNextOneReplacesIt) {
    metrics_reset_for_test();
    {
        const metrics_pass pass;
        metrics_pass_waiting(kNow - 1000, 7);
        metrics_pass_skipped("bad_name");
        // Not among the reasons that exist from the start, so this pass has to create its entry;
        // bad_name is one that is already there.
        metrics_pass_skipped("not_regular");
        // Nothing shows before the pass ends: the gauges describe finished passes.
        EXPECT_EQ(metrics_read().backlog_files, 0u);
        EXPECT_EQ(metrics_read().skipped.at("bad_name"), 0u);
    }
    // The pass has ended, so its tally of one segment, 7 bytes and two skips is now visible as a
    // whole.
    metrics_snapshot s = metrics_read();
    EXPECT_EQ(s.backlog_files, 1u);
    EXPECT_EQ(s.backlog_bytes, 7u);
    EXPECT_EQ(s.oldest_waiting_end_ms, kNow - 1000);
    EXPECT_EQ(s.skipped.at("bad_name"), 1u);
    EXPECT_EQ(s.skipped.at("not_regular"), 1u);
    const uint64_t generation = s.generation;

    { const metrics_pass pass; }
    // The pass in between saw nothing, and its zeros replace the earlier tally instead of being
    // added to it.
    s = metrics_read();
    EXPECT_EQ(s.backlog_files, 0u);
    EXPECT_EQ(s.backlog_bytes, 0u);
    // A reason once seen keeps its series, at 0.
    EXPECT_EQ(s.skipped.at("bad_name"), 0u);
    EXPECT_EQ(s.skipped.at("not_regular"), 0u);
    // Going from one waiting segment back to none is a change too, so the generation must move.
    EXPECT_GT(s.generation, generation);

    // An empty pass after an empty pass changes nothing.
    { const metrics_pass pass; }
    // Here the published values stay equal, and the generation must stay with them.
    EXPECT_EQ(metrics_read().generation, s.generation);
}
