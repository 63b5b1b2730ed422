// The upload cycle's passes. Each segment file of a channel with a sub-stream URL is booked
// into its channel's session, uploaded, deleted after the store's 200 (while its name still
// refers to the very file sent), and its session reported with up to eight attempts (then
// parked for later passes). The files of a pass go oldest first, so that a backlog books into
// the same sessions as files that arrived one at a time. A file that is not a regular file, or
// is still being written, is left alone. A failure of the store ends the pass and backs the
// store off; a failure of one file backs that file off alone; a file passed over is announced
// once. Names and answers are printed with control bytes escaped. Runs on the upload timer's
// poller thread; passes never overlap. With more than one transfer the files of a round go up
// on the transfer workers, one channel per worker, and their reports on the workers' report
// lanes; their bookkeeping is under state_mutex_.
#include "pipeline/upload_cycle.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "common/c_handle.h"
#include "common/errno_text.h"
#include "common/printable_text.h"
#include "common/progress_line.h"
#include "devicecloud/clock_offset.h"
#include "devicecloud/corv_putret.h"
#include "devicecloud/corv_sent_file.h"
#include "devicecloud/corv_upload.h"
#include "devicecloud/ghttp_url.h"
#include "devicecloud/vorla/upload_token.h"
#include "pipeline/crash_point.h"
#include "pipeline/disk_guard.h"
#include "pipeline/failure_scope.h"
#include "pipeline/object_key.h"
#include "pipeline/segment_metadata.h"
#include "pipeline/segment_skip.h"
#include "pipeline/sent_file_check.h"
#include "pipeline/upload_stop.h"
#include "registry/deviceinfo_manager.h"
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

}  // namespace

upload_cycle_config upload_cycle_config_from_settings(const std::string& recording_dir,
                                                      const std::string& journal_path) {
    upload_cycle_config c;
    c.recording_dir = recording_dir;
    c.journal_path = journal_path;
    c.appid = g_appid;
    c.ak = g_ak;
    c.sk = g_sk;
    c.upload_url = g_upload_url;
    c.count_backlog = !g_metrics_file.empty();
    c.quiet_seconds = g_quiet_seconds;
    c.retry_cap = std::chrono::seconds(g_retry_max_seconds);
    c.transfers = static_cast<size_t>(g_transfers);
    return c;
}

upload_cycle::upload_cycle(upload_cycle_config config)
    : config_(std::move(config)),
      store_endpoint_([this] {
          ghttp_url_origin parts;
          return ghttp_url_parts(config_.upload_url, &parts) ? parts.endpoint() : std::string();
      }()),
      store_(config_.retry_cap, config_.jitter ? config_.jitter : system_jitter()),
      files_(config_.retry_cap, config_.jitter ? config_.jitter : system_jitter()),
      candidates_(config_.candidate_limit) {}

report_keeper& upload_cycle::reports() {
    if (!reports_) {
        reports_.emplace(config_.journal_path, config_.retry_cap,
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

const deviceinfo& upload_cycle::channel(const std::string& key) {
    const auto it = channels_.find(key);
    if (it != channels_.end()) {
        return it->second;
    }
    return channels_.emplace(key, CDeviceinfoManager::getInstance()->getdeviceinfo(key))
        .first->second;
}

entry_class upload_cycle::classify(const std::string& name, classify_depth depth) {
    entry_class c;
    if (!is_segment_candidate(name)) {
        return c;
    }
    if (!parse_segment_name(name, &c.seg)) {
        c.kind = entry_kind::bad_name;
        return c;
    }
    // The upload asks the registry afresh and keeps a copy (a refresh on the other timer may
    // replace the record meanwhile); a selection or a count takes the round's first answer.
    if (depth == classify_depth::upload) {
        c.info = CDeviceinfoManager::getInstance()->getdeviceinfo(c.seg.device_key);
    } else if (depth == classify_depth::metadata) {
        c.info = channel(c.seg.device_key);
    }
    const deviceinfo& record = depth == classify_depth::name ? channel(c.seg.device_key) : c.info;
    if (record.sub_rtsp.empty()) {
        c.kind = record.device_key.empty() ? entry_kind::unknown_channel : entry_kind::no_substream;
        return c;
    }
    c.kind = entry_kind::ready;
    if (depth == classify_depth::name) {
        return c;
    }
    const std::string path = config_.recording_dir + name;
    if (depth == classify_depth::upload) {
        c.kind = kind_of(why_segment_skipped(path, config_.quiet_seconds));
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
        c.kind = kind_of(why_segment_skipped_by_metadata(st, config_.quiet_seconds));
        if (c.kind != entry_kind::ready) {
            return c;
        }
    }
    // The key names the session the file would be booked into now.
    const session_booking booking =
        plan_booking(sessions_, c.seg.device_key, c.seg.start, c.seg.end, last_report_ok_.load());
    std::string key;
    if (!make_object_key(config_.appid, c.info.channel_index, c.seg.start, c.seg.end,
                         booking.entry.start, &key)) {
        c.kind = entry_kind::object_key_too_long;
    }
    return c;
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

void upload_cycle::select(DIR* listing) {
    const backoff_clock::time_point now = backoff_clock::now();
    // Entries come in the system's order; the candidates leave in the pass's.
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        const entry_class c = classify(name, classify_depth::name);
        if (c.kind == entry_kind::not_candidate) {
            continue;
        }
        if (c.kind != entry_kind::ready) {
            pass_over(name, c.kind);
            continue;
        }
        passed_over_.seen(name);  // its notice, if the upload step gave it one, stays
        if (files_.waiting(name, now)) {
            continue;
        }
        candidates_.offer(pass_candidate{c.seg.start, c.seg.device_key, name});
    }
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

upload_cycle::outcome upload_cycle::handle(const pass_candidate& candidate, report_lane* lane) {
    if (lane != nullptr) {
        // A booking that reads the report flag waits for the channel's report under way, as it
        // would one file at a time. Only this worker books this channel, so the answer holds.
        bool reads_flag;
        {
            const annotated_lock lock(state_mutex_);
            reads_flag =
                booking_reads_report_flag(sessions_, candidate.device_key, candidate.start);
        }
        if (reads_flag) {
            lane->wait_idle();
        }
    }
    // The checks and the booking's plan are bookkeeping; the exchanges run unlocked.
    annotated_lock lock(state_mutex_);
    const std::string& name = candidate.name;
    if (not_on_disk_.count(name) != 0) {
        return outcome::passed_over;  // stored, its booking not on disk: never sent twice
    }
    const entry_class c = classify(name, classify_depth::upload);
    switch (c.kind) {
        case entry_kind::ready:
        case entry_kind::object_key_too_long:
            break;  // the key is made, or refused, with the booking below
        case entry_kind::not_candidate:
            return outcome::passed_over;  // never selected: not a segment name
        case entry_kind::bad_name:
        case entry_kind::unknown_channel:
        case entry_kind::no_substream:
            pass_over(name, c.kind);  // the registry changed since the selection
            return outcome::passed_over;
        case entry_kind::not_regular_file:
        case entry_kind::still_being_written:
            if (passed_over_.first_time(name, entry_kind_text(c.kind))) {
                progress_line("%s: %s\n", entry_kind_text(c.kind), printable_text(name).c_str());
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
        !make_object_key(config_.appid, c.info.channel_index, seg.start, seg.end,
                         booking.entry.start, &object_key)) {
        if (passed_over_.first_time(name, entry_kind_text(entry_kind::object_key_too_long))) {
            progress_line("object key longer than %zu characters, file left in place: %s\n",
                          kMaxObjectKeyLength, printable_text(name).c_str());
        }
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
        lock.lock();
        files_.failed(name, backoff_clock::now());
        return outcome::file_failed;
    }
    const c_handle<char, Vorla_Free> token(
        get_upload_token(config_.ak, config_.sk, token_clock_correction()));
    segment_metadata metadata(segment_duration(seg.start, seg.end));
    int ret;
    int status;
    CorvSentFile sent;
    {
        // The record lives here; the handle gives back only the response body it points to.
        CorvPutret record{};
        const c_handle<CorvPutret, CorvFreePutret> result(&record);
        ret = CorvUploadFileSent(path.c_str(), config_.upload_url.c_str(), token.get(),
                                 object_key.c_str(), metadata.params(), segment_metadata::kCount,
                                 nullptr, result.get(), &sent);
        result.get()->error[sizeof result.get()->error - 1] = '\0';
        status = result.get()->code;
        progress_line("upload ts ret:%d key:%s code:%d error:%s\n", ret, object_key.c_str(), status,
                      printable_text(result.get()->error).c_str());
    }
    metrics_upload_attempt(ret == kCorvUploadOk, c.bytes);
    if (const std::optional<clock_offset_estimate> e = clock_offset_of(store_endpoint_)) {
        metrics_set_clock_offset(e->offset_s);
    }
    if (status == 401) {
        store_refused_token();
    }
    if (ret != kCorvUploadOk) {
        // The file stays. The store's own trouble ends the pass; a file's own waits alone.
        if (upload_failure_scope(ret, status) == failure_scope::service) {
            return outcome::store_failed;
        }
        lock.lock();
        files_.failed(name, backoff_clock::now());
        return outcome::file_failed;
    }
    crash_point(crash_step::kAfterUpload);
    // The booking is appended to the journal now, and made durable before the file goes or its
    // report is sent: after a crash at any point the session's report is sent again with a total
    // that is never older.
    const uint64_t ticket =
        reports().book(seg.device_key, booking.entry, seg.start, seg.end, &problem);
    if (!problem.empty()) {
        progress_line("report journal: %s; %s left in place and sent again later\n",
                      problem.c_str(), printable_text(name).c_str());
        lock.lock();
        files_.failed(name, backoff_clock::now());
        return outcome::file_failed;
    }
    lock.lock();
    files_.succeeded(name);
    commit_booking(&sessions_, seg.device_key, booking);
    tally_.uploaded(c.bytes);
    lock.unlock();
    stored_file done{name, path, sent, ticket, seg.device_key, booking.entry, c.info};
    if (lane == nullptr) {
        finish_stored(done);
    } else {
        // On the lane, so that the channel's next upload goes out while this booking is
        // flushed and reported; the lane waits for the report before it, so a channel's
        // reports stay one at a time, in order.
        lane->send([this, done = std::move(done)] { finish_stored(done); });
    }
    return outcome::uploaded;
}

bool upload_cycle::take_up(const pass_candidate& candidate, report_lane* lane) {
    bool probe = false;
    {
        const annotated_lock lock(state_mutex_);
        // A stopping daemon leaves the files after the ones under way for its next run; after a
        // failure of the store they wait for its back-off, unless another transfer got through.
        if (upload_passes_stopped() || store_paused_) {
            round_cut_short_ = true;
            return false;
        }
        // After a failure of the store one transfer probes it with its next file; the others
        // leave theirs for a later pass, so an outage costs one attempt per back-off, not one
        // per transfer. The probe's success lets them all go on.
        if (store_.failures() > 0) {
            if (probing_) {
                round_cut_short_ = true;
                return false;
            }
            probing_ = true;
            probe = true;
        }
    }
    const outcome result = handle(candidate, lane);
    const annotated_lock lock(state_mutex_);
    if (probe) {
        probing_ = false;
    }
    if (result == outcome::store_failed) {
        store_.failed(backoff_clock::now());
        store_paused_ = true;
        round_cut_short_ = true;
        return false;
    }
    if (result == outcome::uploaded) {
        store_.succeeded();
        store_paused_ = false;  // the first success releases the other transfers
    }
    return true;
}

void upload_cycle::run_transfers(const std::vector<pass_candidate>& selected) {
    // One queue per channel, in the order of each channel's oldest file; a queue keeps its
    // files oldest first.
    std::vector<std::vector<pass_candidate>> queues;
    std::unordered_map<std::string, size_t> queue_of;
    for (const pass_candidate& candidate : selected) {
        const auto found = queue_of.emplace(candidate.device_key, queues.size());
        if (found.second) {
            queues.emplace_back();
        }
        queues[found.first->second].push_back(candidate);
    }
    std::vector<transfer_workers::job> jobs;
    jobs.reserve(queues.size());
    for (std::vector<pass_candidate>& queue : queues) {
        jobs.emplace_back([this, files = std::move(queue)](report_lane& lane) {
            for (const pass_candidate& candidate : files) {
                if (!take_up(candidate, &lane)) {
                    break;
                }
            }
        });
    }
    if (!workers_) {
        workers_ = std::make_unique<transfer_workers>(config_.transfers);
    }
    workers_->run_all(std::move(jobs));
}

void upload_cycle::count_backlog() {
    const count_clock::time_point started = count_clock::now();
    const dir_ptr listing(opendir(config_.recording_dir.c_str()));
    if (!listing) {
        return;
    }
    backlog_tally tally;
    while (const dirent* entry = readdir(listing.get())) {
        const entry_class c = classify(entry->d_name, classify_depth::metadata);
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
    tally_ = std::move(tally);
    count_schedule_.counted(started, count_clock::now());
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

int64_t upload_cycle::token_clock_correction() {
    if (!tokens_follow_store_.load()) {
        return 0;
    }
    const std::optional<clock_offset_estimate> e = clock_offset_of(store_endpoint_);
    return e ? static_cast<int64_t>(std::llround(e->offset_s)) : 0;
}

void upload_cycle::store_refused_token() {
    constexpr double kFarOffS = 60;
    const std::optional<clock_offset_estimate> e = clock_offset_of(store_endpoint_);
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

void upload_cycle::run_pass() {
    // Nothing is sent while the clock cannot be right: no attempt, no back-off grows.
    if (waiting_for_clock()) {
        return;
    }
    const dir_ptr listing(opendir(config_.recording_dir.c_str()));
    if (!listing) {
        progress_line("cannot open recording directory %s: %s, pass skipped\n",
                      config_.recording_dir.c_str(), errno_text(errno).c_str());
        return;
    }
    // Parked reports go out first; the journal is written once, when the pass ends.
    const report_keeper::pass reporting(reports(), &last_report_ok_);
    // A pass reads the listing again as long as it left files for later and nothing stopped
    // it, so a backlog drains without waiting for the timer between rounds.
    for (bool first_round = true;; first_round = false) {
        if (!first_round) {
            rewinddir(listing.get());
        }
        if (!run_round(listing.get())) {
            break;
        }
    }
}

bool upload_cycle::run_round(DIR* listing) {
    const metrics_pass round_metrics;  // publishes the backlog when the round ends
    channels_.clear();
    // The tally for the metrics file, counted afresh when due (backlog_tally.h).
    const auto publish_backlog = [this]() NO_THREAD_SAFETY_ANALYSIS {  // part of run_round
        if (!config_.count_backlog) {
            return;
        }
        if (count_schedule_.due(count_clock::now())) {
            count_backlog();
        }
        tally_.publish();
    };
    // The store failed lately: the files wait for its back-off, and are only counted. A
    // stopping daemon leaves them all for its next run.
    if (store_.waiting(backoff_clock::now()) || upload_passes_stopped()) {
        publish_backlog();
        return false;
    }
    files_.begin_pass();
    passed_over_.begin_pass();
    select(listing);
    // The listing was whole: what left the directory leaves the notices and back-offs too,
    // however the uploads go (during an outage as well).
    files_.end_complete_pass();
    passed_over_.end_complete_pass();
    const bool left_some = candidates_.overflowed();
    store_paused_ = false;
    round_cut_short_ = false;
    const std::vector<pass_candidate> selected = candidates_.take_in_order();
    if (config_.transfers <= 1) {
        for (const pass_candidate& candidate : selected) {
            if (!take_up(candidate, nullptr)) {
                break;
            }
        }
    } else {
        run_transfers(selected);
    }
    const bool went_through = !round_cut_short_;
    publish_backlog();
    return went_through && left_some;
}

void up_ts_file_thread(upload_cycle& cycle) {
    progress_line("up_ts_file_thread .. \n");
    progress_line("%s\n", cycle.recording_dir().c_str());
    keep_disk_free(cycle.recording_dir());
    cycle.run_pass();
}
