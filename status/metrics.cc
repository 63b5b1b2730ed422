// The monitoring state behind metrics.h: one record under one mutex. The pass tally is kept
// apart and swapped in when the pass ends.
#include "status/metrics.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "common/annotated_mutex.h"
#include "common/saturating.h"

namespace {

// Every reason the pass knows, listed from the start so that their series exist (at 0) before
// the first such file turns up.
const char* const kKnownSkipReasons[] = {"bad_name",         "unknown_channel",
                                         "no_substream",     "object_key_too_long",
                                         "not_regular_file", "still_being_written"};

// Wall clock rather than a steady one, because the stored values are published as Unix times. It
// can step back, so a later event may carry a smaller time than an earlier one.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Here oldest_end_ms has a meaning only once files is above 0: its starting 0 is a placeholder,
// not a time.
struct pass_tally {
    uint64_t files = 0;
    uint64_t bytes = 0;
    int64_t oldest_end_ms = 0;
    std::map<std::string, uint64_t> skipped;
};

// Used both at start-up and by metrics_reset_for_test, so the two give the same set of zeroed
// reasons.
metrics_snapshot initial_state() {
    metrics_snapshot s;
    for (const char* reason : kKnownSkipReasons)
        s.skipped[reason] = 0;
    return s;
}

// Kept outside g_mutex because the sampler calls back into the hooks, which take that mutex
// themselves.
std::atomic<void (*)()> g_sampler{nullptr};

annotated_mutex g_mutex;
// Every hook that changes a field here raises generation under the same lock, so a snapshot's
// generation always matches its fields. metrics_file compares it with the one it last wrote to
// decide whether to rewrite, so a new hook that forgets it would leave the file stale.
metrics_snapshot g_state GUARDED_BY(g_mutex) = initial_state();
// The tally of the pass under way; only the upload timer's thread touches it between the
// pass's start and end, but the lock keeps the hooks callable from anywhere.
pass_tally g_pass GUARDED_BY(g_mutex);

}  // namespace

void metrics_upload_attempt(bool stored, uint64_t bytes) {
    // Read before the lock is taken, to hold the lock for less time. With two threads the last to
    // get the lock sets the time, even if it read the clock slightly earlier.
    const int64_t now = now_ms();
    const annotated_lock lock(g_mutex);
    if (stored) {
        ++g_state.uploads_ok;
        g_state.upload_bytes += bytes;
        g_state.last_upload_success_ms = now;
    } else {
        ++g_state.uploads_failed;
    }
    ++g_state.generation;
}

void metrics_report_attempt(bool accepted) {
    const annotated_lock lock(g_mutex);
    // The conditional yields the field itself, not a copy, so the increment lands in g_state.
    ++(accepted ? g_state.reports_ok : g_state.reports_failed);
    ++g_state.generation;
}

void metrics_set_reports_parked(uint64_t count) {
    const annotated_lock lock(g_mutex);
    // Setting a gauge to the value it already has leaves generation alone, so a caller may repeat
    // it without causing a rewrite of the file.
    if (g_state.reports_parked != count) {
        g_state.reports_parked = count;
        ++g_state.generation;
    }
}

void metrics_segment_stored(double seconds_after_finish) {
    // A clock stepped back can make the time negative: it counts as fresh.
    const double s = seconds_after_finish > 0 ? seconds_after_finish : 0;
    size_t bucket = 0;
    // Upper bounds are inclusive: 0.5 s stops at index 1 (bound 0.5), 0.7 s at index 2 (bound 1).
    // 2000 s passes every bound and ends at index 10, the extra last slot of freshness_counts.
    while (bucket < kFreshnessBuckets && s > kFreshnessBounds[bucket])
        ++bucket;
    const annotated_lock lock(g_mutex);
    ++g_state.freshness_counts[bucket];
    // The cap of 1e12 s keeps the product at 1e15 ms or less, within int64_t; converting a double
    // beyond that range is undefined. The running sum then saturates instead of overflowing.
    // Fractions of a millisecond are cut off.
    g_state.freshness_sum_ms =
        saturating_add(g_state.freshness_sum_ms, static_cast<int64_t>(std::min(s, 1e12) * 1000));
    ++g_state.generation;
}

void metrics_journal_written(uint64_t flushes, uint64_t bytes) {
    const annotated_lock lock(g_mutex);
    // Both arguments are amounts to add since the previous call, not running totals.
    g_state.journal_flushes += flushes;
    g_state.journal_bytes += bytes;
    ++g_state.generation;
}

void metrics_set_clock_waiting(bool waiting) {
    const annotated_lock lock(g_mutex);
    if (g_state.clock_waiting != waiting) {
        g_state.clock_waiting = waiting;
        ++g_state.generation;
    }
}

void metrics_set_clock_offset(double seconds) {
    const annotated_lock lock(g_mutex);
    // An exact comparison is enough, as it only detects a new value; the smallest shift counts as
    // a change.
    if (g_state.clock_offset_s != seconds) {
        g_state.clock_offset_s = seconds;
        ++g_state.generation;
    }
}

void metrics_reports_dropped(uint64_t count) {
    const annotated_lock lock(g_mutex);
    g_state.reports_dropped += count;
    ++g_state.generation;
}

void metrics_set_reports_refused(uint64_t count) {
    const annotated_lock lock(g_mutex);
    if (g_state.reports_refused != count) {
        g_state.reports_refused = count;
        ++g_state.generation;
    }
}

void metrics_registry_refreshed(uint64_t channels) {
    const int64_t now = now_ms();
    const annotated_lock lock(g_mutex);
    g_state.registry_channels = channels;
    g_state.registry_refresh_success_ms = now;
    ++g_state.generation;
}

void metrics_reload_done(bool failed) {
    const int64_t now = now_ms();
    const annotated_lock lock(g_mutex);
    g_state.last_reload_failed = failed;
    g_state.last_reload_ms = now;
    ++g_state.generation;
}

void metrics_segment_evicted(uint64_t bytes) {
    const annotated_lock lock(g_mutex);
    ++g_state.evicted_files;
    g_state.evicted_bytes += bytes;
    ++g_state.generation;
}

void metrics_set_upload_cap(uint64_t kib_per_second, bool paused) {
    const annotated_lock lock(g_mutex);
    // Cap and pause flag are compared and set under one lock, so a snapshot never pairs a new cap
    // with the old flag.
    if (g_state.upload_cap_kibps != kib_per_second || g_state.uploads_paused != paused) {
        g_state.upload_cap_kibps = kib_per_second;
        g_state.uploads_paused = paused;
        ++g_state.generation;
    }
}

void metrics_set_sampler(void (*sampler)()) {
    g_sampler.store(sampler);
}

void metrics_sample() {
    // The pointer is loaded once into a local, so a concurrent metrics_set_sampler(nullptr) cannot
    // clear it between the test and the call. No lock is held during the call.
    if (void (*sampler)() = g_sampler.load())
        sampler();
}

metrics_pass::metrics_pass() {
    const annotated_lock lock(g_mutex);
    // Drops whatever the previous pass left, so a second pass object made while one is alive would
    // wipe the first one's tally.
    g_pass = pass_tally();
}

metrics_pass::~metrics_pass() {
    const annotated_lock lock(g_mutex);
    // Compared before the fields are overwritten, so a pass that finds the same backlog as the
    // last one does not raise generation.
    const bool changed = g_state.backlog_files != g_pass.files ||
                         g_state.backlog_bytes != g_pass.bytes ||
                         g_state.oldest_waiting_end_ms != g_pass.oldest_end_ms;
    g_state.backlog_files = g_pass.files;
    g_state.backlog_bytes = g_pass.bytes;
    g_state.oldest_waiting_end_ms = g_pass.oldest_end_ms;
    bool skipped_changed = false;
    // A reason that did not occur in this pass is set to 0 rather than erased, so its series goes
    // on: bad_name at 3 last time and absent now becomes 0 and counts as a change.
    for (auto& [reason, count] : g_state.skipped) {
        const auto it = g_pass.skipped.find(reason);
        const uint64_t now_count = it == g_pass.skipped.end() ? 0 : it->second;
        skipped_changed = skipped_changed || count != now_count;
        count = now_count;
    }
    for (const auto& [reason, count] : g_pass.skipped) {
        // emplace inserts only reasons g_state has not seen; those the loop above has updated stay
        // as they are.
        if (g_state.skipped.emplace(reason, count).second)
            skipped_changed = true;
    }
    if (changed || skipped_changed)
        ++g_state.generation;
}

void metrics_pass_waiting(int64_t end_ms, uint64_t bytes) {
    const annotated_lock lock(g_mutex);
    // The first segment always sets the oldest time. Without the files test, the initial 0 would
    // beat every real end time. The count must therefore rise only after this check.
    if (g_pass.files == 0 || end_ms < g_pass.oldest_end_ms)
        g_pass.oldest_end_ms = end_ms;
    ++g_pass.files;
    g_pass.bytes += bytes;
}

void metrics_pass_skipped(const std::string& reason) {
    const annotated_lock lock(g_mutex);
    ++g_pass.skipped[reason];
}

void metrics_pass_waiting_files(uint64_t files, uint64_t bytes, int64_t oldest_end_ms) {
    // Without files the caller's oldest_end_ms means nothing, and would otherwise be taken as the
    // oldest of the pass.
    if (files == 0)
        return;
    const annotated_lock lock(g_mutex);
    if (g_pass.files == 0 || oldest_end_ms < g_pass.oldest_end_ms)
        g_pass.oldest_end_ms = oldest_end_ms;
    g_pass.files += files;
    g_pass.bytes += bytes;
}

void metrics_pass_skipped(const std::string& reason, uint64_t count) {
    const annotated_lock lock(g_mutex);
    // A count of 0 still creates the entry, so a new reason gets its series when the pass ends.
    g_pass.skipped[reason] += count;
}

uint64_t metrics_file_bytes(const std::string& path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link counts as 0 bytes, as a directory does.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

metrics_snapshot metrics_read() {
    const annotated_lock lock(g_mutex);
    // The copy is complete before the lock is released, so the caller can read it at leisure
    // without holding up the hooks.
    return g_state;
}

void metrics_reset_for_test() {
    const annotated_lock lock(g_mutex);
    // generation returns to 0 as well, while a sampler that was set stays in place.
    g_state = initial_state();
    g_pass = pass_tally();
}
