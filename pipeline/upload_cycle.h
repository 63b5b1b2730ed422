// The upload cycle: one object that owns everything the daemon remembers about the recording
// directory (each channel's session, the report flag, the back-offs of the store and of single
// files, the passed-over notices, the report keeper, the backlog tally) and the threads that
// move its files. The daemon builds it at start-up from the settings and the recording
// directory, before the upload timer exists; the timer's task calls up_ts_file_thread() with it
// every 0.5 s.
//
// Files are found two ways. The directory's events (directory_events.h) tell at once of a file
// renamed in or closed by its writer, which is finished by that sign and needs no quiet time;
// a full listing at start-up, every LISTING_SECONDS and after lost events finds the rest (a
// file written while the daemon was down, a file system without events), and those keep the
// quiet time. Found files wait in per-channel queues (channel_queues.h).
//
// The transfers (TRANSFERS threads) run continuously: a transfer that becomes free takes the
// channel whose oldest waiting file is the oldest, never a channel already in flight, so each
// channel's sessions, object keys and report totals are those of one file at a time. After the
// store's 200 a file's booking, removal and report go to its channel's report lane (a pool of
// lanes, one bound to each channel with reports open), so the next upload can go out while the
// report is answered; a channel whose lane holds kReportLaneDepth files, or whose next booking
// reads the report flag while its reports are open, waits, and only it. A file passed over at
// the upload (a link, a file still open for writing, a key too long) does not take a turn again
// until it changes; a file that failed on its own waits on its back-off; a failure of the store
// holds every transfer for the store's back-off, then one transfer probes it.
//
// The timer's tick does the work that is not a file's: the clock check, the listing when due,
// files whose wait is over back to their queues, parked reports to their lanes, the backlog
// count for the metrics file and the journal's end-of-tick duties.
//
// The shared state is under state_mutex_, held for bookkeeping only, never across an exchange;
// the report flag is one atomic; the report keeper has its own lock. The settings a reload may
// change (bucket, keys, application id, upload URL, quiet time, retry cap) are one immutable
// snapshot under settings_mutex_: each file takes it once when its transfer begins, so its
// object key, token and upload belong to one snapshot, and a file under way finishes with
// the settings it started with.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/annotated_mutex.h"
#include "common/retry_backoff.h"
#include "common/task_watch.h"
#include "devicecloud/corv_sent_file.h"
#include "pipeline/backlog_tally.h"
#include "pipeline/channel_queues.h"
#include "pipeline/directory_events.h"
#include "pipeline/disk_guard.h"
#include "pipeline/entry_class.h"
#include "pipeline/file_backoff.h"
#include "pipeline/passed_over_notices.h"
#include "reports/report_keeper.h"
#include "reports/report_lane.h"
#include "reports/session_booking.h"

// The most files the queues hold at once; the others wait for a later listing.
constexpr size_t kQueuedFileLimit = 4096;
// The most report lanes (threads) the cycle keeps; a channel that needs one while all are bound
// to other channels waits.
constexpr size_t kMaxReportLanes = 32;
// The most parked reports of one channel one resend on its lane sends; the next tick goes on.
constexpr size_t kResendBatch = 16;

// What the cycle takes from the settings that a reload may change; see set_settings().
struct upload_settings {
    std::string bucket;  // of the upload token
    std::string appid;   // first element of every object key
    std::string ak;      // account keys of the upload token
    std::string sk;
    std::string upload_url;
    // "scheme://host:port" of upload_url, whose clock tokens follow; the cycle fills it in
    // whenever it takes settings (at its start and in set_settings()).
    std::string store_endpoint;
    int quiet_seconds = 2;
    std::chrono::milliseconds retry_cap{60000};
};

// What the cycle takes from the settings. settings are its first upload_settings (a reload
// replaces them, see set_settings()); the rest is fixed for its life.
struct upload_cycle_config {
    std::string recording_dir;  // with its trailing "/"
    std::string journal_path;   // the report journal; empty: kept in memory only
    // Journal files of an earlier layout, taken over once when they pass the journal's checks.
    std::vector<std::string> earlier_journals;
    upload_settings settings;
    bool count_backlog = false;  // a metrics file is written
    size_t queue_limit = kQueuedFileLimit;
    size_t transfers = 1;  // files sent at once (UPLOAD TRANSFERS)
    // Between two full listings of the directory while its events work; 0: every tick.
    std::chrono::milliseconds listing_interval{5000};
    bool watch_events = true;  // false: listings only, every tick
    // Unix seconds of the source the daemon was built from; a clock that reads more than 30
    // days before it is not set, and nothing is sent until it is. 0: no such check.
    int64_t source_epoch_s = 0;
    // The upload task's watch (the daemon's watchdog reads it): the transfers' and the report
    // lanes' own watches join it. Null: they watch for no one.
    task_watch* watch = nullptr;
    jitter_source jitter;  // the back-offs' draws; empty: system_jitter()
};

// The config from the process-wide settings (settings/settings.h) and the live settings
// snapshot they published (settings/live_settings.h), which must be in place.
upload_cycle_config upload_cycle_config_from_settings(const std::string& recording_dir,
                                                      const std::string& journal_path);

// The cycle's part of a live settings snapshot (settings/live_settings.h).
struct live_settings;
upload_settings upload_settings_of(const live_settings& values);

class upload_cycle {
  public:
    explicit upload_cycle(upload_cycle_config config);
    // Lets each transfer finish the file under way and each lane the reports handed to it,
    // then ends the threads.
    ~upload_cycle();
    upload_cycle(const upload_cycle&) = delete;
    upload_cycle& operator=(const upload_cycle&) = delete;

    // One tick (without the two lines every tick prints first); the first starts the threads.
    void run_pass() EXCLUDES(state_mutex_);

    // What the cycle makes of the entry name, looked at to the given depth.
    entry_class classify(const std::string& name, classify_depth depth) EXCLUDES(state_mutex_);

    const std::string& recording_dir() const { return config_.recording_dir; }

    // The settings for files taken from now on (a reload); any thread. Files under way finish
    // with theirs; the retry cap applies from the next tick.
    void set_settings(upload_settings settings) EXCLUDES(settings_mutex_);
    // The snapshot in force: taken once at the start of each file.
    std::shared_ptr<const upload_settings> settings_now() const EXCLUDES(settings_mutex_);

    // The disk guard's claims: a file taken by a transfer, or stored and not yet removed, is
    // refused; a claimed file is not taken until released.
    file_claims claims() EXCLUDES(state_mutex_);

  private:
    enum class outcome { passed_over, uploaded, file_failed, store_failed };
    // Why handle() passed a file over, for what becomes of it.
    enum class pass_reason { gone, changed_later, quiet_time };

    // The registry's answers for one listing or count, asked once per channel.
    using registry_cache = std::unordered_map<std::string, deviceinfo>;
    entry_class classify_locked(const std::string& name, classify_depth depth,
                                registry_cache* cache, bool quiet, const upload_settings& settings)
        REQUIRES(state_mutex_);
    // key's registry record: from the cache when given (asked once per channel), else afresh.
    static deviceinfo lookup(const std::string& key, registry_cache* cache);

    // Starts the event thread and the transfers, once the journal is read.
    void start() EXCLUDES(state_mutex_);
    // The event thread: names renamed in or closed after writing join their queues.
    void watch_events();
    // Offers a file found by an event or a listing; finished_ms > 0: finished by a sign then.
    void offer(const std::string& name, int64_t finished_ms, registry_cache* cache)
        REQUIRES(state_mutex_);
    // A full listing: every file not yet known joins its queue; notices and back-offs of files
    // that left the directory go.
    void list_directory() EXCLUDES(state_mutex_);
    // True while name was passed over at its upload and has not changed since.
    bool set_aside_unchanged(const std::string& name, const deviceinfo& info)
        REQUIRES(state_mutex_);
    // Files whose wait is over go back to their queues.
    void requeue_due(backoff_clock::time_point now) REQUIRES(state_mutex_);
    // Channels with parked reports due get a resend on their lanes.
    void resend_parked() EXCLUDES(state_mutex_);

    // One transfer thread's loop.
    void transfer_loop(task_watch* watch) EXCLUDES(state_mutex_);
    // True when f's channel may take a transfer now (see the top); binds a lane if needed.
    bool may_take(const queued_file& f) REQUIRES(state_mutex_);
    // Binds a free or new lane to key; false when every lane is bound to another channel.
    bool bind_lane(const std::string& key) REQUIRES(state_mutex_);
    // Takes one file up: checks it afresh, uploads, books. On outcome::uploaded *stored holds
    // what is left to do; on passed_over *why says what becomes of it.
    struct stored_file {
        std::string name;
        std::string path;
        CorvSentFile sent;
        uint64_t ticket = 0;
        std::string device_key;
        tssegmentinfo session;
        deviceinfo info;
    };
    outcome handle(const queued_file& f, stored_file* stored, pass_reason* why)
        EXCLUDES(state_mutex_);
    // Hands a job to the channel's bound lane (counted open until it ends).
    void send_to_lane(const std::string& device_key, std::function<void()> job)
        EXCLUDES(state_mutex_);
    // A lane's job for device_key ended: the lane goes back to the pool when none is open.
    void lane_job_done(const std::string& device_key) EXCLUDES(state_mutex_);
    void unbind_if_idle(const std::string& device_key) REQUIRES(state_mutex_);

    // Counts the whole directory for the metrics file into tally_.
    void count_backlog() EXCLUDES(state_mutex_);
    // True while the system clock reads long before the build: says so once, and again once
    // it is set.
    bool waiting_for_clock();
    // The seconds the upload token's deadline is moved by (0 until the store refused a token
    // while the local clock was more than a minute from its time); from any transfer.
    int64_t token_clock_correction(const std::string& store_endpoint);
    // The store refused a token (status 401): if the local clock is more than a minute from
    // the store's, later tokens follow the store's time, with one line.
    void store_refused_token(const std::string& store_endpoint);
    // A changed retry cap goes to the back-offs; timer thread, once a tick.
    void apply_retry_cap(std::chrono::milliseconds cap) EXCLUDES(state_mutex_);
    // Makes the booking durable, removes the file, reports its session; on its lane.
    void finish_stored(const stored_file& f) EXCLUDES(state_mutex_);
    // Makes the journal's ticket durable: false, with a line, when it or the write that gave
    // it (problem) failed, and the file name must then stay for a later try.
    bool journal_durable(uint64_t ticket, std::string problem, const std::string& name);
    void pass_over(const std::string& name, entry_kind kind) REQUIRES(state_mutex_);
    report_keeper& reports();

    upload_cycle_config config_;
    mutable annotated_mutex settings_mutex_;
    std::shared_ptr<const upload_settings> settings_ GUARDED_BY(settings_mutex_);
    std::chrono::milliseconds applied_retry_cap_;  // timer thread only
    mutable annotated_mutex state_mutex_;
    // A file joined a queue, a channel or lane came free, the store's back-off or a stop.
    std::condition_variable work_changed_;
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
    // Set once the store refused a token while the local clock was far from its time.
    std::atomic<bool> tokens_follow_store_{false};
    bool clock_waiting_ = false;  // timer thread only
    std::atomic<bool> clock_ok_{true};
    // false while the latest report failed: sessions then hold. One flag for all channels.
    std::atomic<bool> last_report_ok_{true};
    retry_backoff store_ GUARDED_BY(state_mutex_);  // the object store as a whole
    // No try of the store before this, after a failure (at least a tick's interval).
    backoff_clock::time_point store_floor_ GUARDED_BY(state_mutex_){};
    // A transfer is sending the first file after a failure of the store.
    bool probing_ GUARDED_BY(state_mutex_) = false;
    file_backoff files_ GUARDED_BY(state_mutex_);  // files refused on their own
    passed_over_notices passed_over_ GUARDED_BY(state_mutex_);
    std::optional<report_keeper> reports_;  // made at the first tick, which reads the journal
    channel_queues queues_ GUARDED_BY(state_mutex_);
    // Files taken by a transfer, or stored and not yet removed: not offered again meanwhile.
    std::set<std::string> under_way_ GUARDED_BY(state_mutex_);
    // Files that wait before they join their queue again: a file that failed on its own until
    // its back-off is over, a file within its quiet time until that may have passed (or a sign
    // of its finish comes).
    struct delayed_file {
        backoff_clock::time_point due;
        queued_file file;
        bool quiet = false;  // waits for its quiet time, not a back-off
    };
    std::map<std::string, delayed_file> delayed_ GUARDED_BY(state_mutex_);
    // Files passed over at the upload until they change: the metadata they had then.
    struct file_stamp {
        ino_t ino = 0;
        off_t size = 0;
        int64_t mtime_ns = 0;
        int64_t ctime_ns = 0;
        std::string channel_index;
        bool operator==(const file_stamp& o) const {
            return ino == o.ino && size == o.size && mtime_ns == o.mtime_ns &&
                   ctime_ns == o.ctime_ns && channel_index == o.channel_index;
        }
    };
    std::map<std::string, file_stamp> set_aside_ GUARDED_BY(state_mutex_);
    // The lanes and which channel each is bound to, with the jobs open on it.
    struct lane_use {
        report_lane* lane = nullptr;
        size_t open = 0;
        bool resending = false;  // a resend of parked reports is among them
    };
    std::vector<std::unique_ptr<report_lane>> lanes_ GUARDED_BY(state_mutex_);
    std::vector<report_lane*> free_lanes_ GUARDED_BY(state_mutex_);
    std::map<std::string, lane_use> lane_of_ GUARDED_BY(state_mutex_);
    bool listing_due_ GUARDED_BY(state_mutex_) = true;  // events were lost, or queues overflowed
    bool events_working_ GUARDED_BY(state_mutex_) = false;
    bool quit_ GUARDED_BY(state_mutex_) = false;
    backoff_clock::time_point last_listing_{};  // timer thread only
    backlog_tally tally_ GUARDED_BY(state_mutex_);
    backlog_count_schedule count_schedule_;  // timer thread only
    bool started_ = false;                   // timer thread only
    // These and transfers_ are made by start() on the timer thread before the threads they
    // serve begin, and released by the destructor after joining them: no lock is needed for
    // them (the destructor's events_->stop() only writes an eventfd, safe while the event
    // thread waits on it).
    std::unique_ptr<directory_events> events_;
    std::thread event_thread_;
    struct transfer {
        explicit transfer(std::chrono::milliseconds allowance) : watch(allowance) {}
        task_watch watch;
        std::thread thread;
    };
    std::vector<std::unique_ptr<transfer>> transfers_;
};

// One tick of the cycle, as the upload timer runs it: prints "up_ts_file_thread .. " and the
// recording directory, keeps the disk free, then runs the tick.
void up_ts_file_thread(upload_cycle& cycle);
