// The upload cycle: one object that owns everything the passes over the recording directory
// remember (each channel's session, the report flag, the back-offs of the store and of single
// files, the passed-over notices, the report keeper and the backlog tally). The daemon builds
// it at start-up from the settings and the recording directory, before the upload timer
// exists; the timer's task calls up_ts_file_thread() with it every 0.5 s. Passes never
// overlap (one timer, one poller thread).
//
// A pass goes in rounds. A round first selects: it reads the listing once, announces the files
// it passes over for their name or channel, and keeps the oldest candidates
// (pass_candidates.h). It then handles the selected files. With one transfer (TRANSFERS=1) it
// takes them one at a time, oldest first, on the timer's thread. With more, it groups them by
// channel and hands each channel's files, oldest first, to the transfer workers
// (transfer_workers.h): up to TRANSFERS files go up at once, never two of one channel, and each
// channel's reports follow its uploads in order, so its sessions, object keys and report totals
// are those of one file at a time. A worker's reports go out on its report lane, so a file's
// upload may overlap the report of the file before it; it may only when its booking does not
// read the report flag (it continues its channel's session), and otherwise waits for that report
// first, which keeps every booking what it would be one file at a time. The round waits for
// every worker and lane. When it had to leave files for later, the next round reads the listing
// again at once.
//
// Under workers the shared state (sessions, back-offs, notices, the pass's registry answers,
// the tally) is under state_mutex_, held for bookkeeping only, never across an exchange; the
// report flag is one atomic; the report keeper has its own lock.
#pragma once

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/annotated_mutex.h"
#include "devicecloud/corv_sent_file.h"
#include "pipeline/backlog_tally.h"
#include "pipeline/entry_class.h"
#include "pipeline/file_backoff.h"
#include "pipeline/pass_candidates.h"
#include "pipeline/passed_over_notices.h"
#include "pipeline/report_keeper.h"
#include "pipeline/report_lane.h"
#include "pipeline/retry_backoff.h"
#include "pipeline/session_booking.h"
#include "pipeline/transfer_workers.h"

// The most files one round of a pass takes up; the others wait for the next round.
constexpr size_t kPassCandidateLimit = 1024;

// What the cycle takes from the settings, fixed for its life.
struct upload_cycle_config {
    std::string recording_dir;  // with its trailing "/"
    std::string journal_path;   // the report journal; empty: kept in memory only
    // Journal files of an earlier layout, taken over once when they pass the journal's checks.
    std::vector<std::string> earlier_journals;
    std::string appid;  // first element of every object key
    std::string ak;     // account keys of the upload token
    std::string sk;
    std::string upload_url;
    bool count_backlog = false;  // a metrics file is written
    int quiet_seconds = 2;
    std::chrono::milliseconds retry_cap{60000};
    size_t candidate_limit = kPassCandidateLimit;
    size_t transfers = 1;  // files sent at once (UPLOAD TRANSFERS); 1: one at a time
    // Unix seconds of the source the daemon was built from; a clock that reads more than 30
    // days before it is not set, and nothing is sent until it is. 0: no such check.
    int64_t source_epoch_s = 0;
    jitter_source jitter;  // the back-offs' draws; empty: system_jitter()
};

// The config from the process-wide settings (settings/settings.h), which must be in place.
upload_cycle_config upload_cycle_config_from_settings(const std::string& recording_dir,
                                                      const std::string& journal_path);

class upload_cycle {
  public:
    explicit upload_cycle(upload_cycle_config config);
    upload_cycle(const upload_cycle&) = delete;
    upload_cycle& operator=(const upload_cycle&) = delete;

    // One pass over the recording directory (without the two lines every pass prints first).
    void run_pass();

    // What the pass and the count make of the entry name, looked at to the given depth. From
    // the pass's own steps, or from handle() under state_mutex_ (see below).
    entry_class classify(const std::string& name, classify_depth depth) NO_THREAD_SAFETY_ANALYSIS;

    const std::string& recording_dir() const { return config_.recording_dir; }

  private:
    enum class outcome { passed_over, uploaded, file_failed, store_failed };

    // The pass's own steps (run_round, select, count_backlog, and classify when they call it)
    // run on the timer's thread while no transfer is under way, and touch the state below
    // without state_mutex_; the thread-safety analysis cannot know that, so it is off for them.
    // What the transfers run (take_up, handle) is checked.

    // One round of a pass: selects, then handles the selected files. True when it left files
    // for later and nothing stopped it, so that the pass reads the listing again.
    bool run_round(DIR* listing) NO_THREAD_SAFETY_ANALYSIS;
    // Reads the listing: announces the files passed over for their name or channel, and keeps
    // the oldest candidates that are not backing off.
    void select(DIR* listing) NO_THREAD_SAFETY_ANALYSIS;
    // Takes one selected file up: checks it afresh, books, uploads, deletes, reports. Runs on
    // the timer's thread, which reports at once (lane null), or a worker, which hands the report
    // to its lane.
    outcome handle(const pass_candidate& candidate, report_lane* lane) EXCLUDES(state_mutex_);
    // handle() and the store's back-off: false when the files after this one must wait (the
    // store failed, and no transfer succeeded since, or a stop was asked for).
    bool take_up(const pass_candidate& candidate, report_lane* lane) EXCLUDES(state_mutex_);
    // The round's selected files, through the workers, one job per channel.
    void run_transfers(const std::vector<pass_candidate>& selected);
    // Counts the whole directory for the metrics file into tally_.
    void count_backlog() NO_THREAD_SAFETY_ANALYSIS;
    // True while the system clock reads long before the build: says so once, and again once
    // it is set.
    bool waiting_for_clock();
    // The seconds the upload token's deadline is moved by (0 until the store refused a token
    // while the local clock was more than a minute from its time); from any transfer.
    int64_t token_clock_correction();
    // The store refused a token (status 401): if the local clock is more than a minute from
    // the store's, later tokens follow the store's time, with one line.
    void store_refused_token();
    // What is left to do for a file the store took: make its booking durable (the journal's
    // ticket), remove it, report its session.
    struct stored_file {
        std::string name;
        std::string path;
        CorvSentFile sent;
        uint64_t ticket = 0;
        std::string device_key;
        tssegmentinfo session;
        deviceinfo info;
    };
    // Runs those steps in that order; on the transfer's thread, or its report lane.
    void finish_stored(const stored_file& f) EXCLUDES(state_mutex_);
    // Makes the journal's ticket durable: false, with a line, when it or the write that gave
    // it (problem) failed, and the file name must then stay for a later try.
    bool journal_durable(uint64_t ticket, std::string problem, const std::string& name);
    // The registry record of key, asked once per pass.
    const deviceinfo& channel(const std::string& key) REQUIRES(state_mutex_);
    void pass_over(const std::string& name, entry_kind kind) REQUIRES(state_mutex_);
    report_keeper& reports();

    upload_cycle_config config_;
    // Written by the transfers under state_mutex_ (the pass's own selection and count run while
    // no transfer is under way).
    annotated_mutex state_mutex_;
    // The current session of every channel seen since start-up, or recorded by the last run.
    session_map sessions_ GUARDED_BY(state_mutex_);
    // The segments each channel booked last in the run before this one: met again, such a
    // file was stored and booked before a crash, and is only removed.
    std::map<std::string, std::set<std::pair<int64_t, int64_t>>> restart_booked_
        GUARDED_BY(state_mutex_);
    // The report flag each channel's last rotation decision read in the run before this one:
    // the channel's first rotation decision reads it instead of the flag.
    std::map<std::string, bool> resume_flags_ GUARDED_BY(state_mutex_);
    // Files stored and booked whose booking could not be flushed: left in place, not sent again.
    std::set<std::string> not_on_disk_ GUARDED_BY(state_mutex_);
    // The upload endpoint ("scheme://host:port") whose clock the tokens follow.
    std::string store_endpoint_;
    // Set once the store refused a token while the local clock was far from its time.
    std::atomic<bool> tokens_follow_store_{false};
    bool clock_waiting_ = false;  // timer thread only
    // false while the latest report failed: sessions then hold. One flag for all channels.
    std::atomic<bool> last_report_ok_{true};
    retry_backoff store_ GUARDED_BY(state_mutex_);  // the object store as a whole
    // This round: the store failed and nothing went up since.
    bool store_paused_ GUARDED_BY(state_mutex_) = false;
    // This round: some files were left for the next pass.
    bool round_cut_short_ GUARDED_BY(state_mutex_) = false;
    // A transfer is sending the first file after a failure.
    bool probing_ GUARDED_BY(state_mutex_) = false;
    file_backoff files_ GUARDED_BY(state_mutex_);  // files refused on their own
    passed_over_notices passed_over_ GUARDED_BY(state_mutex_);
    std::optional<report_keeper> reports_;  // made at the first pass, which reads the journal
    pass_candidates candidates_;
    // This pass's registry look-ups.
    std::unordered_map<std::string, deviceinfo> channels_ GUARDED_BY(state_mutex_);
    backlog_tally tally_ GUARDED_BY(state_mutex_);
    backlog_count_schedule count_schedule_;
    std::unique_ptr<transfer_workers> workers_;  // with more than one transfer, made at first use
};

// One pass of the cycle, as the upload timer runs it: prints "up_ts_file_thread .. " and the
// recording directory, then runs the pass.
void up_ts_file_thread(upload_cycle& cycle);
