// The daemon's monitoring state: the counters and gauges of the metrics file. The upload pass,
// the segment report and the registry refresh update it through the one-line hooks below; the
// metrics file writer reads a snapshot. Safe from any thread: every call holds one mutex for a
// few field updates, never across I/O. Counters start at 0 with the process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One upload attempt (one call of the multipart upload) and its outcome; bytes are added to
// the stored total only when stored is true.
void metrics_upload_attempt(bool stored, uint64_t bytes);
// One segment report attempt and whether the device API accepted it.
void metrics_report_attempt(bool accepted);
// Reports waiting in the report journal; stays 0 while no journal exists.
void metrics_set_reports_parked(uint64_t count);
// Parked reports the device API refused with a client error (a 4xx other than 401, 403 and
// 429) at their last resend: they stay parked and are sent again after the retry cap.
void metrics_set_reports_refused(uint64_t count);
// The report journal flushed flushes times and appended bytes to its file (the flash-write
// cost of keeping reports safe across a power cut).
void metrics_journal_written(uint64_t flushes, uint64_t bytes);
// A segment was stored this many seconds after it was finished (renamed in, closed by its
// writer, or last written): the freshness histogram.
void metrics_segment_stored(double seconds_after_finish);
// The system clock reads long before the daemon's build: uploads and reports wait for it.
void metrics_set_clock_waiting(bool waiting);
// The object store's clock minus this host's, in seconds, as the last answer carrying a Date
// header showed it.
void metrics_set_clock_offset(double seconds);
// Reports due that a journal load dropped over its cap.
void metrics_reports_dropped(uint64_t count);
// A refresh of the registry that read the database; channels is the registry's size after it.
void metrics_registry_refreshed(uint64_t channels);
// A waiting segment of bytes deleted unsent by the disk guard to keep free space.
void metrics_segment_evicted(uint64_t bytes);
// The cap on all uploads together in KiB/s (0: none; during a pause the cap uploads under way
// keep), and whether a pause of the upload timetable holds new uploads back.
void metrics_set_upload_cap(uint64_t kib_per_second, bool paused);

// A function the metrics file calls before each look at the state, for gauges that follow the
// clock rather than an event (the upload timetable's cap): it brings them up to date through
// the hooks above. Set once at start-up (nullptr: none); called on the metrics writer's thread.
void metrics_set_sampler(void (*sampler)());
void metrics_sample();

// A reload of configstorage.ini (SIGHUP) ended now: failed when it kept the old settings.
void metrics_reload_done(bool failed);

// The tally of one upload pass, published whole when the pass ends so that the backlog and
// the skipped-file gauges always describe a finished pass. Upload timer thread only (passes
// never overlap). A pass that ends early (no directory) publishes nothing.
class metrics_pass {
  public:
    metrics_pass();
    ~metrics_pass();
    metrics_pass(const metrics_pass&) = delete;
    metrics_pass& operator=(const metrics_pass&) = delete;
};
// A segment of a known channel that stays in the directory after this pass; end_ms is the end
// time from its name.
void metrics_pass_waiting(int64_t end_ms, uint64_t bytes);
// A segment file this pass passed over, by reason ("bad_name", "unknown_channel",
// "no_substream", "object_key_too_long", ...). The reason becomes a label value.
void metrics_pass_skipped(const std::string& reason);
// The same for a tally the caller kept: files waiting segments (bytes in all, oldest_end_ms
// the end of the oldest; ignored when files is 0), and count files passed over for reason.
void metrics_pass_waiting_files(uint64_t files, uint64_t bytes, int64_t oldest_end_ms);
void metrics_pass_skipped(const std::string& reason, uint64_t count);

// The size of the file at path; 0 when it cannot be read (metrics never fail a pass).
uint64_t metrics_file_bytes(const std::string& path);

// The freshness histogram's bucket bounds in seconds.
constexpr size_t kFreshnessBuckets = 10;
constexpr double kFreshnessBounds[kFreshnessBuckets] = {0.25, 0.5, 1, 2, 5, 10, 30, 60, 300, 1800};

// A copy of the state at one moment. Times are Unix milliseconds, 0 for "never" / "none".
struct metrics_snapshot {
    uint64_t generation = 0;  // rises with every change
    uint64_t backlog_files = 0;
    uint64_t backlog_bytes = 0;
    int64_t oldest_waiting_end_ms = 0;  // meaningful while backlog_files > 0
    uint64_t uploads_ok = 0;
    uint64_t uploads_failed = 0;
    uint64_t upload_bytes = 0;
    uint64_t reports_ok = 0;
    uint64_t reports_failed = 0;
    uint64_t reports_parked = 0;
    uint64_t reports_refused = 0;
    uint64_t journal_flushes = 0;
    uint64_t journal_bytes = 0;
    // The freshness histogram: stored segments by the upper bound (kFreshnessBounds) of their
    // time from finish to store, the last count for those beyond every bound; sum in ms.
    std::vector<uint64_t> freshness_counts = std::vector<uint64_t>(kFreshnessBuckets + 1, 0);
    int64_t freshness_sum_ms = 0;
    uint64_t reports_dropped = 0;
    bool clock_waiting = false;
    double clock_offset_s = 0;
    int64_t last_upload_success_ms = 0;
    uint64_t registry_channels = 0;
    int64_t registry_refresh_success_ms = 0;
    uint64_t evicted_files = 0;  // deleted unsent by the disk guard
    uint64_t evicted_bytes = 0;
    uint64_t upload_cap_kibps = 0;  // 0: no cap
    bool uploads_paused = false;
    bool last_reload_failed = false;  // the last reload kept the old settings
    int64_t last_reload_ms = 0;       // when the last reload ended; 0 before the first
    // Every reason seen since start-up, with its count at the last pass (0 when absent).
    std::map<std::string, uint64_t> skipped;
};

metrics_snapshot metrics_read();

// Back to the start-up state. Tests only.
void metrics_reset_for_test();
