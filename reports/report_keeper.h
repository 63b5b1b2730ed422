// report_keeper: the segment reports of the upload cycle beyond one call, and the report
// journal that keeps them across a crash. The cycle books every stored segment here and waits
// until the booking is durable before it removes the file (book(), make_durable()). After an
// upload the keeper runs the eight attempts 0.5 s apart; when they all fail, or a stop was
// requested meanwhile, the report is parked (its booking is already in the journal). While the
// device API backs off (its last exchange failed as a service) a fresh report is parked at once,
// without an attempt, so a device API that hangs holds up one report's attempts, not every upload.
// Later ticks send parked reports again, oldest first, on the back-off curve of the device API (a
// failure of the service ends the round) and of each report (a report refused on its own waits
// alone; one refused with a client error other than 401, 403 and 429 waits the whole retry cap each
// time, is counted in the metrics and stays parked); a parked report of a channel that is no longer
// in the registry waits.
//
// Only a fresh report decides whether sessions may rotate: its failure lowers the caller's
// report flag, its success raises it, and an accepted parked report raises it too; a failed
// resend leaves it alone, so one channel's report that is always refused cannot hold every
// other channel's sessions open. Fresh reports and resends run on the report lanes, several at
// once (one lane per channel, a channel's in order); the tick's duties on the upload timer's
// thread. The keeper's state is under one mutex, never held across an exchange, so a slow
// report holds only its own channel. The report flag is one atomic for all channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/annotated_mutex.h"
#include "common/retry_backoff.h"
#include "registry/deviceinfo.h"
#include "reports/report_journal.h"

class report_keeper {
  public:
    // The journal at journal_path (empty: memory only) is read at once, with the files of an
    // earlier layout taken over; a problem with it is printed.
    report_keeper(const std::string& journal_path, std::chrono::milliseconds cap,
                  jitter_source jitter, std::vector<std::string> earlier_journals = {});

    // Books segment [segment_start, segment_end] of device_key, stored by the store, into
    // session (the channel's session after it). Answers the ticket to give make_durable() (0:
    // nothing to wait for); *problem says why the booking could not be written.
    uint64_t book(const std::string& device_key, const tssegmentinfo& session,
                  int64_t segment_start, int64_t segment_end, std::string* problem)
        EXCLUDES(mutex_);
    // A rotation decision of device_key read the report flag as value; ticket as book().
    uint64_t record_flag(const std::string& device_key, bool value, std::string* problem)
        EXCLUDES(mutex_);
    // Returns once what the ticket stands for is on disk (flushes are shared by the threads
    // that wait together). Empty, or why not.
    std::string make_durable(uint64_t ticket) { return log_.make_durable(ticket); }
    // Every channel's state as the journal recorded it (at start-up, what the last run left).
    std::map<std::string, journal_channel> channels() const EXCLUDES(mutex_);

    // Reports session (device_key, start, duration) of the uploaded file name with the
    // channel's record info; *last_report_ok follows every attempt.
    void report_upload(const std::string& name, const std::string& device_key, int64_t start,
                       int64_t duration, const deviceinfo& info, std::atomic<bool>* last_report_ok)
        EXCLUDES(mutex_);

    // Parks the report of the stored file name without an attempt: a stopping daemon sends no
    // report that has not begun (its booking is durable; the next start sends it).
    void park_unsent(const std::string& name, const std::string& device_key, int64_t start,
                     int64_t duration) EXCLUDES(mutex_);

    // The parked reports due for a resend now, oldest first, at most per_channel of each
    // channel; none while the device API backs off or a stop was requested.
    std::map<std::string, std::vector<parked_report>> due_parked(backoff_clock::time_point now,
                                                                 size_t per_channel)
        EXCLUDES(mutex_);
    // Sends due (one channel's, from due_parked()) again in order; stops at a failure of the
    // device API as a service or a stop. Runs on the channel's report lane, so that a resend
    // and the channel's fresh reports never overlap and its totals never go back.
    void resend_parked(const std::vector<parked_report>& due, std::atomic<bool>* last_report_ok)
        EXCLUDES(mutex_);
    // Once a tick: publishes the parked and refused counts; a stopping daemon flushes the
    // journal whole.
    void end_pass() EXCLUDES(mutex_);
    // A new retry cap (a reload): the device API's back-off and every parked report's draw
    // their next waits under it; a refused report's next resend keeps its time.
    void set_retry_cap(std::chrono::milliseconds cap) EXCLUDES(mutex_);

    // For tests, between passes. Left out of the analysis: the reference outlives any lock it
    // could take; it is safe because between passes no transfer or lane runs, so no other
    // thread touches the journal.
    const report_journal& journal() const NO_THREAD_SAFETY_ANALYSIS { return journal_; }

  private:
    // What the keeper remembers about one parked report between passes.
    struct parked_state {
        explicit parked_state(std::chrono::milliseconds cap, const jitter_source& jitter)
            : curve(cap, jitter) {}
        retry_backoff curve;                   // after failures of its own
        backoff_clock::time_point refused_to;  // after a client error: not before this
        bool refused = false;                  // the last resend met a client error
    };

    // What one report's exchange came to, fresh or parked.
    enum class outcome { accepted, service_failed, failed_alone };
    // Books the result ret of reporting session (device_key, start, duration) at now, with
    // mutex_ held: an accepted report raises the report flag, ends the device API's back-off
    // and leaves the journal; a failure of the service as a whole backs the device API off.
    // The caller parks or retries a failed report as its path requires.
    outcome settle(int32_t ret, const std::string& device_key, int64_t start, int64_t duration,
                   backoff_clock::time_point now, std::atomic<bool>* last_report_ok)
        REQUIRES(mutex_);
    // Prints a journal problem, unless it is the one printed last.
    void note(const std::string& problem) REQUIRES(mutex_);
    // Parks a fresh report and says so.
    void park(const std::string& name, const std::string& device_key, int64_t start,
              int64_t duration, const char* how) REQUIRES(mutex_);

    // The journal's file; it has a lock of its own, and its flushes run without mutex_.
    journal_log log_;
    // State below is protected by mutex_ (held for bookkeeping, never across an exchange).
    mutable annotated_mutex mutex_;
    report_journal journal_ GUARDED_BY(mutex_);
    std::chrono::milliseconds cap_ GUARDED_BY(mutex_);
    jitter_source jitter_;
    retry_backoff device_api_ GUARDED_BY(mutex_);
    std::map<uint64_t, parked_state> parked_ GUARDED_BY(mutex_);  // by journal entry
    std::string last_problem_ GUARDED_BY(mutex_);
};
