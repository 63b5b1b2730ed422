// The upload cycle's files, transfers and ticks. Each segment file of a channel with a
// sub-stream URL is booked into its channel's session, uploaded, deleted after the store's 200
// (while its name still refers to the very file sent), and its session reported with up to
// eight attempts (then parked for later ticks). Each channel's files go oldest first, so that a
// backlog books into the same sessions as files that arrived one at a time. A file that is not
// a regular file, or is still being written, is left alone. A failure of the store holds every
// transfer for its back-off; a failure of one file backs that file off alone; a file passed
// over is announced once. Names and answers are printed with control bytes escaped. The ticks
// run on the upload timer's poller thread, the transfers and the event watch on threads of
// their own, the reports on the report lanes; their bookkeeping is under state_mutex_.
#include "pipeline/upload_cycle.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "common/c_handle.h"
#include "common/crash_point.h"
#include "common/errno_text.h"
#include "common/printable_text.h"
#include "common/progress_line.h"
#include "common/task_watch.h"
#include "common/upload_stop.h"
#include "common/whole_number.h"
#include "devicecloud/clock_offset.h"
#include "devicecloud/corv_putret.h"
#include "devicecloud/corv_sent_file.h"
#include "devicecloud/corv_upload.h"
#include "devicecloud/failure_scope.h"
#include "devicecloud/ghttp_url.h"
#include "devicecloud/upload_rate_limit.h"
#include "devicecloud/vorla/upload_token.h"
#include "pipeline/disk_guard.h"
#include "registry/deviceinfo_manager.h"
#include "segments/object_key.h"
#include "segments/segment_metadata.h"
#include "segments/segment_skip.h"
#include "segments/sent_file_check.h"
#include "settings/live_settings.h"
#include "settings/settings.h"
#include "status/metrics.h"

namespace {

using dir_ptr = c_handle<DIR, closedir>;

void print_booking(booking_case kind, const std::string& device_key) {
    if (kind == booking_case::rotate) {
        progress_line("*********new segment %s\n", printable_text(device_key).c_str());
    } else if (kind == booking_case::hold) {
        progress_line("*********error upload ts recode segment  %s\n",
                      printable_text(device_key).c_str());
    }
}

entry_kind kind_of(segment_skip skip) {
    switch (skip) {
        case segment_skip::not_regular_file:
            return entry_kind::not_regular_file;
        case segment_skip::still_being_written:
            return entry_kind::still_being_written;
        case segment_skip::none:
            break;
    }
    return entry_kind::ready;
}

// The least wait before the store is tried again after it failed: the tick's interval.
constexpr std::chrono::milliseconds kStoreRetryFloor(500);

// The allowance of the transfers' and lanes' watches when the cycle has no watch to join.
constexpr std::chrono::milliseconds kDefaultAllowance(5000);

// Environment variable of the end-to-end tests; the product never sets it. Milliseconds (0 to
// 10000) that a listing waits between reading the directory and offering what it found, so
// that the tests can make files come and go in that window; unset or malformed: no wait.
constexpr char kListingPauseEnv[] = "SEGUP_LISTING_PAUSE_MS";

std::chrono::milliseconds listing_pause() {
    static const std::chrono::milliseconds pause(
        whole_number_within(std::getenv(kListingPauseEnv), 0, 10000, 0));
    return pause;
}

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t ns_of(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::chrono::milliseconds allowance_of(const task_watch* watch) {
    return watch != nullptr ? watch->allowance() : kDefaultAllowance;
}

// The endpoint ("scheme://host:port") of an upload URL; empty when it cannot be read.
std::string endpoint_of(const std::string& upload_url) {
    ghttp_url_origin parts;
    return ghttp_url_parts(upload_url, &parts) ? parts.endpoint() : std::string();
}

// Settings as the cycle keeps them: the store's endpoint is read once here, not per file.
std::shared_ptr<const upload_settings> kept_settings(upload_settings s) {
    s.store_endpoint = endpoint_of(s.upload_url);
    return std::make_shared<const upload_settings>(std::move(s));
}

}  // namespace

upload_cycle_config upload_cycle_config_from_settings(const std::string& recording_dir,
                                                      const std::string& journal_path) {
    upload_cycle_config c;
    c.recording_dir = recording_dir;
    c.journal_path = journal_path;
    // Until the first reload, which needs the cycle, the snapshot holds the values the start-up
    // applied; so the start-up and the reloads take the cycle's settings by one mapping.
    c.settings = upload_settings_of(*live_settings_now());
    c.count_backlog = !g_metrics_file.empty();
    c.transfers = static_cast<size_t>(g_transfers);
    c.listing_interval = std::chrono::seconds(g_listing_seconds);
    return c;
}

upload_settings upload_settings_of(const live_settings& values) {
    upload_settings s;
    s.bucket = values.bucket;
    s.appid = values.appid;
    s.ak = values.ak;
    s.sk = values.sk;
    s.upload_url = values.upload_url;
    s.quiet_seconds = values.quiet_seconds;
    s.retry_cap = std::chrono::seconds(values.retry_max_seconds);
    return s;
}

upload_cycle::upload_cycle(upload_cycle_config config)
    : config_(std::move(config)),
      settings_(kept_settings(config_.settings)),
      applied_retry_cap_(config_.settings.retry_cap),
      store_(config_.settings.retry_cap, config_.jitter ? config_.jitter : system_jitter()),
      files_(config_.settings.retry_cap, config_.jitter ? config_.jitter : system_jitter()),
      queues_(config_.queue_limit) {}

upload_cycle::~upload_cycle() {
    {
        const annotated_lock lock(state_mutex_);
        quit_ = true;
    }
    work_changed_.notify_all();
    for (const std::unique_ptr<transfer>& t : transfers_) {
        t->thread.join();  // after the file under way
        if (config_.watch != nullptr) {
            config_.watch->detach(&t->watch);
        }
    }
    if (events_) {
        events_->stop();
    }
    if (event_thread_.joinable()) {
        event_thread_.join();
    }
    // The lanes finish what was handed to them (their jobs take state_mutex_ when they end).
    std::vector<std::unique_ptr<report_lane>> lanes;
    {
        const annotated_lock lock(state_mutex_);
        lanes.swap(lanes_);
    }
    for (const std::unique_ptr<report_lane>& lane : lanes) {
        if (config_.watch != nullptr) {
            config_.watch->detach(&lane->watch());
        }
    }
    lanes.clear();
    if (reports_) {
        reports_->end_pass();
    }
}

void upload_cycle::set_settings(upload_settings settings) {
    auto next = kept_settings(std::move(settings));
    const annotated_lock lock(settings_mutex_);
    settings_ = std::move(next);
}

std::shared_ptr<const upload_settings> upload_cycle::settings_now() const {
    const annotated_lock lock(settings_mutex_);
    return settings_;
}

void upload_cycle::apply_retry_cap(std::chrono::milliseconds cap) {
    if (cap == applied_retry_cap_) {
        return;
    }
    applied_retry_cap_ = cap;
    {
        const annotated_lock lock(state_mutex_);
        store_.set_cap(cap);
        files_.set_cap(cap);
    }
    reports().set_retry_cap(cap);
}

report_keeper& upload_cycle::reports() {
    if (!reports_) {
        reports_.emplace(config_.journal_path, config_.settings.retry_cap,
                         config_.jitter ? config_.jitter : system_jitter(),
                         config_.earlier_journals);
        // Each channel goes on where the last run left it: its session continues when the next
        // file follows on, a file whose booking was durable is not sent again, and a file that
        // was sent but not booked is sent again to the same key.
        const annotated_lock lock(state_mutex_);
        for (const auto& [key, c] : reports_->channels()) {
            sessions_[key] = c.session;
            restart_booked_[key].insert(c.recent.begin(), c.recent.end());
            if (c.flag >= 0) {
                resume_flags_[key] = c.flag == 1;
            }
        }
    }
    return *reports_;
}

deviceinfo upload_cycle::lookup(const std::string& key, registry_cache* cache) {
    if (cache == nullptr) {
        return CDeviceinfoManager::getInstance()->getdeviceinfo(key);
    }
    const auto it = cache->find(key);
    if (it != cache->end()) {
        return it->second;
    }
    return cache->emplace(key, CDeviceinfoManager::getInstance()->getdeviceinfo(key)).first->second;
}

entry_class upload_cycle::classify(const std::string& name, classify_depth depth) {
    const std::shared_ptr<const upload_settings> settings = settings_now();
    const annotated_lock lock(state_mutex_);
    return classify_locked(name, depth, nullptr, true, *settings);
}

entry_class upload_cycle::classify_locked(const std::string& name, classify_depth depth,
                                          registry_cache* cache, bool quiet,
                                          const upload_settings& settings) {
    entry_class c;
    if (!is_segment_candidate(name)) {
        return c;
    }
    if (!parse_segment_name(name, &c.seg)) {
        c.kind = entry_kind::bad_name;
        return c;
    }
    // The upload asks the registry afresh and keeps a copy (a refresh on the other timer may
    // replace the record meanwhile); a listing or a count takes its first answer.
    c.info = lookup(c.seg.device_key, depth == classify_depth::upload ? nullptr : cache);
    if (c.info.sub_rtsp.empty()) {
        c.kind = c.info.device_key.empty() ? entry_kind::unknown_channel : entry_kind::no_substream;
        return c;
    }
    c.kind = entry_kind::ready;
    if (depth == classify_depth::name) {
        return c;
    }
    const std::string path = config_.recording_dir + name;
    const int quiet_seconds = quiet ? settings.quiet_seconds : 0;
    if (depth == classify_depth::upload) {
        c.kind = kind_of(why_segment_skipped(path, quiet_seconds));
        if (c.kind != entry_kind::ready) {
            return c;
        }
        c.bytes = metrics_file_bytes(path);
    } else {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            c.kind = entry_kind::not_candidate;  // gone meanwhile
            return c;
        }
        c.bytes = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
        c.kind = kind_of(why_segment_skipped_by_metadata(st, quiet_seconds));
        if (c.kind != entry_kind::ready) {
            return c;
        }
    }
    // The key names the session the file would be booked into now.
    const session_booking booking =
        plan_booking(sessions_, c.seg.device_key, c.seg.start, c.seg.end, last_report_ok_.load());
    std::string key;
    if (!make_object_key(settings.appid, c.info.channel_index, c.seg.start, c.seg.end,
                         booking.entry.start, &key)) {
        c.kind = entry_kind::object_key_too_long;
    }
    return c;
}

void upload_cycle::finish_stored(const stored_file& f) {
    const std::string problem = reports().make_durable(f.ticket);
    if (!problem.empty()) {
        // The booking counts in this run's sessions but is not on disk: the file stays, and is
        // not sent again by this run (a restart sends it again under the same key).
        progress_line("report journal: %s; %s left in place and sent again after a restart\n",
                      problem.c_str(), printable_text(f.name).c_str());
        const annotated_lock lock(state_mutex_);
        not_on_disk_.insert(f.name);
        return;
    }
    crash_point(crash_step::kAfterBooking);
    // A file that cannot be removed is met, uploaded and reported again by later passes; one
    // put in its place or written to since it was sent is handled by a later pass.
    if (still_names_sent_file(f.path, f.sent)) {
        std::remove(f.path.c_str());
    } else {
        progress_line("file changed since its upload, left in place: %s\n",
                      printable_text(f.name).c_str());
    }
    crash_point(crash_step::kAfterRemoval);
    if (upload_stop_requested()) {
        // A stopping daemon waits for no more report exchanges than the one under way.
        reports().park_unsent(f.name, f.device_key, f.session.start, f.session.duration);
        return;
    }
    reports().report_upload(f.name, f.device_key, f.session.start, f.session.duration, f.info,
                            &last_report_ok_);
}

bool upload_cycle::journal_durable(uint64_t ticket, std::string problem, const std::string& name) {
    if (problem.empty() && ticket != 0) {
        problem = reports().make_durable(ticket);
    }
    if (problem.empty()) {
        return true;
    }
    progress_line("report journal: %s; %s left in place and sent again later\n", problem.c_str(),
                  printable_text(name).c_str());
    return false;
}

bool upload_cycle::waiting_for_clock() {
    constexpr int64_t kPlausibleSlackS = 30 * 24 * 3600;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const bool waiting =
        config_.source_epoch_s > 0 && now < config_.source_epoch_s - kPlausibleSlackS;
    if (waiting && !clock_waiting_) {
        progress_line(
            "system clock reads %s, long before this build (%s): waiting for the clock to be "
            "set\n",
            utc_text(now).c_str(), utc_text(config_.source_epoch_s).substr(0, 10).c_str());
    } else if (!waiting && clock_waiting_) {
        progress_line("system clock reads %s: going on\n", utc_text(now).c_str());
    }
    clock_waiting_ = waiting;
    metrics_set_clock_waiting(waiting);
    return waiting;
}

int64_t upload_cycle::token_clock_correction(const std::string& store_endpoint) {
    if (!tokens_follow_store_.load()) {
        return 0;
    }
    const std::optional<clock_offset_estimate> e = clock_offset_of(store_endpoint);
    return e ? static_cast<int64_t>(std::llround(e->offset_s)) : 0;
}

void upload_cycle::store_refused_token(const std::string& store_endpoint) {
    constexpr double kFarOffS = 60;
    const std::optional<clock_offset_estimate> e = clock_offset_of(store_endpoint);
    if (!e || std::fabs(e->offset_s) - e->uncertainty_s <= kFarOffS ||
        tokens_follow_store_.exchange(true)) {
        return;
    }
    const long long off = std::llround(std::fabs(e->offset_s));
    progress_line(
        "system clock is %lld s %s the object store; upload tokens use the store's "
        "time\n",
        off, e->offset_s > 0 ? "behind" : "ahead of");
}

// A file left alone for its name or channel is announced by the first pass that leaves it,
// and again only when the reason changes.
void upload_cycle::pass_over(const std::string& name, entry_kind kind) {
    const char* reason = entry_kind_text(kind);
    if (passed_over_.first_time(name, reason)) {
        progress_line("ts  %s\n", printable_text(name).c_str());
        progress_line("passed over %s: %s\n", printable_text(name).c_str(), reason);
    }
}

void upload_cycle::offer(const std::string& name, int64_t finished_ms, registry_cache* cache) {
    if (under_way_.count(name) != 0 || not_on_disk_.count(name) != 0) {
        return;  // handled now, or stored and never sent twice
    }
    // A listing offers what it read a while ago, and an event may come late: a file stored and
    // removed since is no longer under way and would be taken again. It is removed before it
    // leaves under_way_, so a name neither under way nor on disk now is gone for good.
    struct stat st;
    if (lstat((config_.recording_dir + name).c_str(), &st) != 0) {
        return;
    }
    const entry_class c = classify_locked(name, classify_depth::name, cache, true, *settings_now());
    if (c.kind == entry_kind::not_candidate) {
        return;
    }
    if (c.kind != entry_kind::ready) {
        pass_over(name, c.kind);
        return;
    }
    passed_over_.seen(name);  // its notice, if the upload step gave it one, stays
    const bool by_sign = finished_ms > 0;
    if (!by_sign && set_aside_unchanged(name, c.info)) {
        return;
    }
    set_aside_.erase(name);
    queued_file f{pass_candidate{c.seg.start, c.seg.device_key, name}, by_sign, finished_ms};
    const auto delayed = delayed_.find(name);
    if (delayed != delayed_.end()) {
        if (!by_sign) {
            return;  // joins its queue when its wait is over
        }
        if (!delayed->second.quiet) {
            delayed->second.file = f;  // still waits for its back-off, then needs no quiet time
            return;
        }
        delayed_.erase(delayed);  // its writer closed it: the quiet time no longer applies
    }
    // One waiting transfer is woken, and only when the file's channel is free to take it;
    // waking them all for every file costs more than the uploads of small files.
    if (queues_.offer(f) && !queues_.in_flight(f.file.device_key)) {
        work_changed_.notify_one();
    }
}

bool upload_cycle::set_aside_unchanged(const std::string& name, const deviceinfo& info) {
    // Passed over at its upload: it takes a turn again once it changed, or a sign says it was
    // finished since.
    const auto aside = set_aside_.find(name);
    if (aside == set_aside_.end()) {
        return false;
    }
    struct stat st;
    return lstat((config_.recording_dir + name).c_str(), &st) == 0 &&
           aside->second == file_stamp{st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim),
                                       info.channel_index};
}

void upload_cycle::requeue_due(backoff_clock::time_point now) {
    for (auto it = delayed_.begin(); it != delayed_.end();) {
        if (now < it->second.due) {
            ++it;
            continue;
        }
        queues_.offer(it->second.file);
        if (!queues_.in_flight(it->second.file.file.device_key)) {
            work_changed_.notify_one();
        }
        it = delayed_.erase(it);
    }
}

void upload_cycle::list_directory() {
    const dir_ptr listing(opendir(config_.recording_dir.c_str()));
    if (!listing) {
        progress_line("cannot open recording directory %s: %s, pass skipped\n",
                      config_.recording_dir.c_str(), errno_text(errno).c_str());
        return;
    }
    registry_cache cache;
    // One snapshot for the whole listing (the quiet time and the application id).
    const std::shared_ptr<const upload_settings> settings = settings_now();
    {
        const annotated_lock lock(state_mutex_);
        listing_due_ = false;
        queues_.take_overflowed();
        files_.begin_pass();
        passed_over_.begin_pass();
    }
    std::set<std::string> met;
    // Entries come in the system's order. What the listing finds joins the queues only when
    // it is whole, oldest first, so that no transfer takes a channel's file before an older
    // one of that channel the listing has yet to meet.
    channel_queues found(config_.queue_limit);
    while (const dirent* entry = readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (!is_segment_candidate(name)) {
            continue;
        }
        const annotated_lock lock(state_mutex_);
        files_.waiting(name, backoff_clock::now());  // marks its back-off as still needed
        if (set_aside_.count(name) != 0) {
            met.insert(name);
        }
        const entry_class c = classify_locked(name, classify_depth::name, &cache, true, *settings);
        if (c.kind != entry_kind::ready) {
            pass_over(name, c.kind);
            continue;
        }
        passed_over_.seen(name);
        // Files known already take no room among the ones found, however many there are.
        if (under_way_.count(name) == 0 && not_on_disk_.count(name) == 0 && !queues_.holds(name) &&
            delayed_.count(name) == 0 && !set_aside_unchanged(name, c.info)) {
            found.offer(queued_file{pass_candidate{c.seg.start, c.seg.device_key, name}, false, 0});
        }
    }
    if (listing_pause().count() > 0) {
        std::this_thread::sleep_for(listing_pause());
    }
    // The listing was whole: what left the directory leaves the notices, back-offs and
    // set-aside stamps too.
    const annotated_lock lock(state_mutex_);
    while (std::optional<queued_file> f = found.take([](const queued_file&) { return true; })) {
        found.release(f->file.device_key);
        offer(f->file.name, 0, &cache);
    }
    files_.end_complete_pass();
    passed_over_.end_complete_pass();
    for (auto it = set_aside_.begin(); it != set_aside_.end();) {
        it = met.count(it->first) != 0 ? std::next(it) : set_aside_.erase(it);
    }
    // Files turned away by full queues are met again by a listing once there is room.
    if (found.take_overflowed() || queues_.take_overflowed()) {
        listing_due_ = true;
    }
}

void upload_cycle::watch_events() {
    for (;;) {
        const directory_events::batch b = events_->wait();
        if (b.stopped) {
            return;
        }
        const int64_t now = wall_ms();
        const annotated_lock lock(state_mutex_);
        if (b.overflowed) {
            listing_due_ = true;  // the next tick lists the directory
        }
        if (b.watch_gone) {
            // The directory went away or moved: listings only, every tick, from now on.
            events_working_ = false;
            progress_line("events of %s stopped, the directory is listed every pass\n",
                          config_.recording_dir.c_str());
            return;
        }
        for (const std::string& name : b.finished) {
            if (is_segment_candidate(name)) {
                offer(name, now, nullptr);
            }
        }
    }
}

void upload_cycle::start() {
    reports();  // reads the journal: sessions go on before the first file
    if (config_.watch_events) {
        // Watching begins before the first listing, so no file falls between the two.
        events_ = std::make_unique<directory_events>(config_.recording_dir);
        if (events_->working()) {
            const annotated_lock lock(state_mutex_);
            events_working_ = true;
            event_thread_ = std::thread([this] { watch_events(); });
        } else {
            progress_line("%s; the directory is listed every pass\n", events_->problem().c_str());
        }
    }
    const size_t count = std::max<size_t>(config_.transfers, 1);
    for (size_t i = 0; i < count; ++i) {
        transfers_.push_back(std::make_unique<transfer>(allowance_of(config_.watch)));
        transfer* t = transfers_.back().get();
        if (config_.watch != nullptr) {
            config_.watch->attach(&t->watch);
        }
        t->thread = std::thread([this, t] { transfer_loop(&t->watch); });
    }
}

bool upload_cycle::may_take(const queued_file& f) {
    const std::string& key = f.file.device_key;
    const auto bound = lane_of_.find(key);
    if (bound != lane_of_.end()) {
        if (bound->second.open >= kReportLaneDepth) {
            return false;  // its reports hold it
        }
        // A booking that reads the report flag waits for the channel's open reports, as it
        // would one file at a time.
        return bound->second.open == 0 || !booking_reads_report_flag(sessions_, key, f.file.start);
    }
    return bind_lane(key);
}

bool upload_cycle::bind_lane(const std::string& key) {
    // Its report will need a lane: one is free, or another may be made.
    report_lane* lane = nullptr;
    if (!free_lanes_.empty()) {
        lane = free_lanes_.back();
        free_lanes_.pop_back();
    } else if (lanes_.size() < kMaxReportLanes) {
        lanes_.push_back(std::make_unique<report_lane>(allowance_of(config_.watch)));
        lane = lanes_.back().get();
        if (config_.watch != nullptr) {
            config_.watch->attach(&lane->watch());
        }
    } else {
        return false;
    }
    lane_of_[key].lane = lane;
    return true;
}

void upload_cycle::unbind_if_idle(const std::string& device_key) {
    const auto bound = lane_of_.find(device_key);
    // A channel in flight or about to resend keeps its lane: its transfer or the tick hands
    // the lane a job next.
    if (bound != lane_of_.end() && bound->second.open == 0 && !bound->second.resending &&
        !queues_.in_flight(device_key)) {
        free_lanes_.push_back(bound->second.lane);
        lane_of_.erase(bound);
        if (lanes_.size() >= kMaxReportLanes) {
            work_changed_.notify_one();  // a channel may have waited for a lane
        }
    }
}

void upload_cycle::send_to_lane(const std::string& device_key, std::function<void()> job) {
    report_lane* lane;
    {
        const annotated_lock lock(state_mutex_);
        lane_use& use = lane_of_.at(device_key);
        ++use.open;
        lane = use.lane;
    }
    lane->send([this, device_key, job = std::move(job)] {
        job();
        lane_job_done(device_key);
    });
}

void upload_cycle::lane_job_done(const std::string& device_key) {
    const annotated_lock lock(state_mutex_);
    lane_use& use = lane_of_.at(device_key);
    --use.open;
    // The channel may go on once its lane has room again, or once its reports are all
    // answered (a booking that reads the report flag waits for that).
    if ((use.open + 1 == kReportLaneDepth || use.open == 0) && !queues_.in_flight(device_key)) {
        work_changed_.notify_one();
    }
    unbind_if_idle(device_key);
}

void upload_cycle::transfer_loop(task_watch* watch) {
    // Every exchange this thread makes marks its step on the transfer's own watch, which runs
    // only while a file is under way: a transfer that waits for work is never late.
    const task_watch_binding binding(watch);
    annotated_lock lock(state_mutex_);
    for (;;) {
        if (quit_ || upload_passes_stopped()) {
            return;
        }
        const backoff_clock::time_point now = backoff_clock::now();
        std::optional<queued_file> taken;
        bool probe = false;
        // Nothing goes while the clock cannot be right, while the store backs off, or while
        // another transfer probes it after a failure.
        const bool store_waits = store_.waiting(now) || now < store_floor_;
        // While the upload timetable pauses uploads the files wait (looked at again within a
        // second of the pause's end).
        if (clock_ok_.load() && !store_waits && !(store_.failures() > 0 && probing_) &&
            !ghttp_uploads_paused()) {
            taken = queues_.take([this](const queued_file& f)
                                     REQUIRES(state_mutex_) { return may_take(f); });
            probe = taken && store_.failures() > 0;
        }
        if (!taken) {
            // Woken by new work, a channel or lane come free, or a stop; the store's back-off
            // and the clock are looked at again when they may have changed, and once a second
            // at least.
            const backoff_clock::time_point latest = now + std::chrono::seconds(1);
            const backoff_clock::time_point store_until = std::max(store_.until(), store_floor_);
            work_changed_.wait_until(
                lock.native(),
                clock_ok_.load() && store_waits && store_until < latest ? store_until : latest);
            continue;
        }
        const std::string key = taken->file.device_key;
        if (!under_way_.insert(taken->file.name).second) {
            queues_.release(key);  // the disk guard is deleting it
            unbind_if_idle(key);
            continue;
        }
        probing_ = probing_ || probe;
        if (queues_.has_free_head()) {
            work_changed_.notify_one();  // more work another transfer can take now
        }
        lock.unlock();

        stored_file stored;
        pass_reason why = pass_reason::gone;
        outcome result;
        {
            const task_watch_run run(watch, std::chrono::milliseconds(0));
            result = handle(*taken, &stored, &why);
        }
        if (result == outcome::uploaded) {
            // On the lane, so that the channel's next upload goes out while this booking is
            // flushed and reported; the lane keeps the channel's reports one at a time, in order.
            send_to_lane(key, [this, done = std::move(stored)] {
                finish_stored(done);
                const annotated_lock done_lock(state_mutex_);
                under_way_.erase(done.name);
            });
        }

        lock.lock();
        if (probe) {
            probing_ = false;
        }
        const backoff_clock::time_point after = backoff_clock::now();
        switch (result) {
            case outcome::uploaded:
                store_.succeeded();
                break;
            case outcome::store_failed:
                store_.failed(after);
                // However short the drawn wait, the store is tried again no sooner than the
                // next tick, as a fleet's retries were always spaced.
                store_floor_ = after + kStoreRetryFloor;
                under_way_.erase(taken->file.name);
                queues_.offer(*taken);  // first again once the store's back-off is over
                break;
            case outcome::file_failed:
                under_way_.erase(taken->file.name);
                delayed_[taken->file.name] = {after + files_.failed(taken->file.name, after),
                                              *taken, false};
                break;
            case outcome::passed_over:
                under_way_.erase(taken->file.name);
                if (why == pass_reason::quiet_time) {
                    // Modified within the quiet time: looked at again once that has passed.
                    delayed_[taken->file.name] = {
                        after +
                            std::chrono::seconds(std::max(settings_now()->quiet_seconds, 1)) / 2,
                        *taken, true};
                } else if (why == pass_reason::changed_later) {
                    struct stat st;
                    const std::string path = config_.recording_dir + taken->file.name;
                    if (lstat(path.c_str(), &st) == 0) {
                        set_aside_[taken->file.name] =
                            file_stamp{st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim),
                                       lookup(key, nullptr).channel_index};
                    }
                }
                break;
        }
        queues_.release(key);
        unbind_if_idle(key);
        // This thread looks for work again at once; the others are woken only when a probe of
        // the store ended, which they waited for.
        if (probe) {
            work_changed_.notify_all();
        }
    }
}

upload_cycle::outcome upload_cycle::handle(const queued_file& f, stored_file* stored,
                                           pass_reason* why) {
    // One snapshot of the settings for the whole file: its key, token and upload agree, and a
    // reload meanwhile applies from the next file on.
    const std::shared_ptr<const upload_settings> settings = settings_now();
    // The checks and the booking's plan are bookkeeping; the exchanges run unlocked.
    annotated_lock lock(state_mutex_);
    const std::string& name = f.file.name;
    if (not_on_disk_.count(name) != 0) {
        return outcome::passed_over;  // stored, its booking not on disk: never sent twice
    }
    const entry_class c =
        classify_locked(name, classify_depth::upload, nullptr, !f.finished_by_sign, *settings);
    switch (c.kind) {
        case entry_kind::ready:
        case entry_kind::object_key_too_long:
            break;  // the key is made, or refused, with the booking below
        case entry_kind::not_candidate:
            return outcome::passed_over;  // gone meanwhile
        case entry_kind::bad_name:
        case entry_kind::unknown_channel:
        case entry_kind::no_substream:
            pass_over(name, c.kind);  // the registry changed since it was queued
            return outcome::passed_over;
        case entry_kind::not_regular_file:
        case entry_kind::still_being_written:
            if (passed_over_.first_time(name, entry_kind_text(c.kind))) {
                progress_line("%s: %s\n", entry_kind_text(c.kind), printable_text(name).c_str());
            }
            *why = pass_reason::changed_later;
            if (c.kind == entry_kind::still_being_written && !f.finished_by_sign) {
                // Within its quiet time, unless a writer holds it open: looked at again soon.
                struct stat st;
                const std::string path = config_.recording_dir + name;
                if (lstat(path.c_str(), &st) == 0 &&
                    why_segment_skipped_by_metadata(st, settings->quiet_seconds) ==
                        segment_skip::still_being_written) {
                    *why = pass_reason::quiet_time;
                }
            }
            return outcome::passed_over;
    }
    const segment_name& seg = c.seg;
    const std::string path = config_.recording_dir + name;
    // The last run stored this file and made its booking durable, then stopped before the
    // file was gone: it is not sent or booked again (its report is among the parked ones).
    const auto booked_before = restart_booked_.find(seg.device_key);
    if (booked_before != restart_booked_.end() &&
        booked_before->second.erase(std::make_pair(seg.start, seg.end)) != 0) {
        lock.unlock();
        std::remove(path.c_str());
        progress_line("stored and booked before a restart, removed: %s\n",
                      printable_text(name).c_str());
        return outcome::passed_over;
    }
    // A rotation decision reads the report flag. Right after a restart the channel's first one
    // reads what the last run's did, so a file sent then but not booked gets the same key.
    const bool reads_flag = booking_reads_report_flag(sessions_, seg.device_key, seg.start);
    bool flag = last_report_ok_.load();
    if (reads_flag) {
        const auto resumed = resume_flags_.find(seg.device_key);
        if (resumed != resume_flags_.end()) {
            flag = resumed->second;
            resume_flags_.erase(resumed);
        }
    }
    // Planned now because the key names the session, committed only after the store took the
    // file and the booking is durable: a retried file then books as on its first try and its
    // duration counts once.
    const session_booking booking =
        plan_booking(sessions_, seg.device_key, seg.start, seg.end, flag);
    std::string object_key;
    if (c.kind == entry_kind::object_key_too_long ||
        !make_object_key(settings->appid, c.info.channel_index, seg.start, seg.end,
                         booking.entry.start, &object_key)) {
        if (passed_over_.first_time(name, entry_kind_text(entry_kind::object_key_too_long))) {
            progress_line("object key longer than %zu characters, file left in place: %s\n",
                          kMaxObjectKeyLength, printable_text(name).c_str());
        }
        *why = pass_reason::changed_later;
        return outcome::passed_over;
    }
    passed_over_.taken(name);
    progress_line("ts  %s\n", printable_text(name).c_str());
    print_booking(booking.kind, seg.device_key);

    lock.unlock();
    // The decision that named the session is on disk before the file goes up, so that after a
    // crash a file sent but not booked is sent again under the same key.
    std::string problem;
    if (reads_flag &&
        !journal_durable(reports().record_flag(seg.device_key, flag, &problem), problem, name)) {
        return outcome::file_failed;
    }
    const c_handle<char, Vorla_Free> token(
        get_upload_token(settings->bucket, settings->ak, settings->sk,
                         token_clock_correction(settings->store_endpoint)));
    segment_metadata metadata(segment_duration(seg.start, seg.end));
    int ret;
    int status;
    CorvSentFile sent;
    {
        // The record lives here; the handle gives back only the response body it points to.
        CorvPutret record{};
        const c_handle<CorvPutret, CorvFreePutret> result(&record);
        ret = CorvUploadFileSent(path.c_str(), settings->upload_url.c_str(), token.get(),
                                 object_key.c_str(), metadata.params(), segment_metadata::kCount,
                                 nullptr, result.get(), &sent);
        result.get()->error[sizeof result.get()->error - 1] = '\0';
        status = result.get()->code;
        progress_line("upload ts ret:%d key:%s code:%d error:%s\n", ret, object_key.c_str(), status,
                      printable_text(result.get()->error).c_str());
    }
    metrics_upload_attempt(ret == kCorvUploadOk, c.bytes);
    if (const std::optional<clock_offset_estimate> e = clock_offset_of(settings->store_endpoint)) {
        metrics_set_clock_offset(e->offset_s);
    }
    if (status == 401) {
        store_refused_token(settings->store_endpoint);
    }
    if (ret != kCorvUploadOk) {
        // The file stays. The store's own trouble holds every transfer; a file's own waits alone.
        return upload_failure_scope(ret, status) == failure_scope::service ? outcome::store_failed
                                                                           : outcome::file_failed;
    }
    // How fresh the footage is in the cloud: from the sign of the file's finish (its rename
    // in, its writer's close) or else its last write, to the store's 200.
    const int64_t finished_ms = f.finished_ms > 0 ? f.finished_ms : ns_of(sent.mtime) / 1000000;
    metrics_segment_stored(static_cast<double>(wall_ms() - finished_ms) / 1000.0);
    crash_point(crash_step::kAfterUpload);
    // The booking is appended to the journal now, and made durable before the file goes or its
    // report is sent: after a crash at any point the session's report is sent again with a total
    // that is never older.
    const uint64_t ticket =
        reports().book(seg.device_key, booking.entry, seg.start, seg.end, &problem);
    if (!problem.empty()) {
        progress_line("report journal: %s; %s left in place and sent again later\n",
                      problem.c_str(), printable_text(name).c_str());
        return outcome::file_failed;
    }
    lock.lock();
    files_.succeeded(name);
    commit_booking(&sessions_, seg.device_key, booking);
    tally_.uploaded(c.bytes);
    *stored = stored_file{name, path, sent, ticket, seg.device_key, booking.entry, c.info};
    return outcome::uploaded;
}

void upload_cycle::resend_parked() {
    const std::map<std::string, std::vector<parked_report>> due =
        reports().due_parked(backoff_clock::now(), kResendBatch);
    for (const auto& [key, entries] : due) {
        {
            const annotated_lock lock(state_mutex_);
            const auto bound = lane_of_.find(key);
            if (bound != lane_of_.end() && bound->second.resending) {
                continue;  // the last resend of this channel is still on its lane
            }
            if (bound != lane_of_.end() ? bound->second.open >= kReportLaneDepth
                                        : !bind_lane(key)) {
                continue;  // no room on a lane now: a later tick
            }
            lane_of_.at(key).resending = true;
        }
        send_to_lane(key, [this, key = key, entries = entries] {
            reports().resend_parked(entries, &last_report_ok_);
            const annotated_lock lock(state_mutex_);
            lane_of_.at(key).resending = false;
        });
    }
}

void upload_cycle::count_backlog() {
    const count_clock::time_point started = count_clock::now();
    const dir_ptr listing(opendir(config_.recording_dir.c_str()));
    if (!listing) {
        return;
    }
    registry_cache cache;
    backlog_tally tally;
    const std::shared_ptr<const upload_settings> settings = settings_now();
    while (const dirent* entry = readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (!is_segment_candidate(name)) {
            continue;
        }
        const annotated_lock lock(state_mutex_);
        const entry_class c =
            classify_locked(name, classify_depth::metadata, &cache, true, *settings);
        switch (c.kind) {
            case entry_kind::not_candidate:
                break;
            case entry_kind::ready:
                tally.waiting(c.seg.end, c.bytes);
                break;
            case entry_kind::object_key_too_long:
            case entry_kind::still_being_written:
                // Passed over, yet a segment that waits all the same.
                tally.skip(entry_kind_metric(c.kind));
                tally.waiting(c.seg.end, c.bytes);
                break;
            default:
                tally.skip(entry_kind_metric(c.kind));
                break;
        }
    }
    const annotated_lock lock(state_mutex_);
    tally_ = std::move(tally);
    count_schedule_.counted(started, count_clock::now());
}

file_claims upload_cycle::claims() {
    return file_claims{[this](const std::string& name) {
                           const annotated_lock lock(state_mutex_);
                           return under_way_.insert(name).second;
                       },
                       [this](const std::string& name) {
                           const annotated_lock lock(state_mutex_);
                           under_way_.erase(name);
                       }};
}

void upload_cycle::run_pass() {
    // Nothing is sent while the clock cannot be right: no attempt, no back-off grows.
    clock_ok_ = !waiting_for_clock();
    if (!clock_ok_) {
        return;
    }
    if (!started_) {
        started_ = true;
        start();
    }
    apply_retry_cap(settings_now()->retry_cap);
    const metrics_pass tick_metrics;  // publishes the backlog when the tick ends
    const backoff_clock::time_point now = backoff_clock::now();
    bool list;
    {
        const annotated_lock lock(state_mutex_);
        const bool by_schedule = !events_working_ || config_.listing_interval.count() == 0 ||
                                 now - last_listing_ >= config_.listing_interval;
        // Files turned away by full queues wait until the queues have drained by half.
        list = by_schedule || (listing_due_ && queues_.size() <= queues_.capacity() / 2);
    }
    if (list && !upload_passes_stopped()) {
        last_listing_ = now;
        list_directory();
    }
    {
        const annotated_lock lock(state_mutex_);
        requeue_due(backoff_clock::now());
    }
    if (!upload_stop_requested()) {
        resend_parked();
    }
    reports().end_pass();
    if (config_.count_backlog) {
        if (count_schedule_.due(count_clock::now())) {
            count_backlog();
        }
        const annotated_lock lock(state_mutex_);
        tally_.publish();
    }
}

void up_ts_file_thread(upload_cycle& cycle) {
    progress_line("up_ts_file_thread .. \n");
    progress_line("%s\n", cycle.recording_dir().c_str());
    keep_disk_free(cycle.recording_dir(), cycle.claims());
    cycle.run_pass();
}
