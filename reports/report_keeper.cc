// Reporting after an upload, parking, and sending parked reports again. Reports and resends
// run on the report lanes, the tick's duties on the upload timer's thread; mutex_ guards the
// state and is never held across an exchange.
#include "reports/report_keeper.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "common/crash_point.h"
#include "common/printable_text.h"
#include "common/progress_line.h"
#include "common/upload_stop.h"
#include "devicecloud/failure_scope.h"
#include "registry/deviceinfo_manager.h"
#include "reports/report_retry.h"
#include "reports/segment_report.h"
#include "status/metrics.h"

namespace {

// A refusal of the report itself: the device API read it and will not take it as it is. Sent
// again, it is refused again until something changes at the device API's end.
bool refused_by_client_error(int32_t ret) {
    return ret >= 400 && ret < 500 && ret != 401 && ret != 403 && ret != 429;
}

}  // namespace

report_keeper::report_keeper(const std::string& journal_path, std::chrono::milliseconds cap,
                             jitter_source jitter, std::vector<std::string> earlier_journals)
    : journal_(journal_path, &log_, std::move(earlier_journals)),
      cap_(cap),
      jitter_(jitter),
      device_api_(cap, jitter) {
    for (const std::string& problem : journal_.load()) {
        note(problem);
    }
    if (journal_.size() > 0) {
        progress_line("%zu parked segment reports in %s\n", journal_.size(),
                      journal_.path().c_str());
    }
}

void report_keeper::set_retry_cap(std::chrono::milliseconds cap) {
    const annotated_lock lock(mutex_);
    cap_ = cap;
    device_api_.set_cap(cap);
    for (auto& entry : parked_) {
        entry.second.curve.set_cap(cap);
    }
}

uint64_t report_keeper::book(const std::string& device_key, const tssegmentinfo& session,
                             int64_t segment_start, int64_t segment_end, std::string* problem) {
    const annotated_lock lock(mutex_);
    return journal_.booked(device_key, session, segment_start, segment_end, problem);
}

uint64_t report_keeper::record_flag(const std::string& device_key, bool value,
                                    std::string* problem) {
    const annotated_lock lock(mutex_);
    return journal_.flag_read(device_key, value, problem);
}

std::map<std::string, journal_channel> report_keeper::channels() const {
    const annotated_lock lock(mutex_);
    return journal_.channels();
}

void report_keeper::note(const std::string& problem) {
    // A journal that cannot be written is tried again every pass; its trouble is told once.
    if (!problem.empty() && problem != last_problem_) {
        progress_line("report journal: %s\n", problem.c_str());
    }
    last_problem_ = problem;
}

void report_keeper::park(const std::string& name, const std::string& device_key, int64_t start,
                         int64_t duration, const char* how) {
    journal_.park(device_key, start, duration);
    const std::string printable_name = printable_text(name);
    progress_line("report of %s parked%s, %zu waiting\n", printable_name.c_str(), how,
                  journal_.size());
    if (!journal_.writable()) {
        progress_line(
            "report journal: no journal file can be written, report of %s kept in "
            "memory only\n",
            printable_name.c_str());
    }
}

report_keeper::outcome report_keeper::settle(int32_t ret, const std::string& device_key,
                                             int64_t start, int64_t duration,
                                             backoff_clock::time_point now,
                                             std::atomic<bool>* last_report_ok) {
    if (ret == 0) {
        *last_report_ok = true;
        device_api_.succeeded();
        // A parked report of this session, or this parked report itself, is no longer needed.
        journal_.accepted(device_key, start, duration);
        return outcome::accepted;
    }
    if (report_failure_scope(ret) == failure_scope::service) {
        device_api_.failed(now);
        return outcome::service_failed;
    }
    return outcome::failed_alone;
}

void report_keeper::report_upload(const std::string& name, const std::string& device_key,
                                  int64_t start, int64_t duration, const deviceinfo& info,
                                  std::atomic<bool>* last_report_ok) {
    {
        const annotated_lock lock(mutex_);
        if (device_api_.failures() > 0) {
            // The device API's last exchange failed as a service: this report joins the parked
            // ones, which probe it when its back-off allows, so the uploads go on meanwhile.
            *last_report_ok = false;
            park(name, device_key, start, duration, " while the device API backs off");
            return;
        }
    }
    const int32_t ret = report_with_retries(
        [&] {
            const int32_t r = up_ts_info(start, duration, info.access_key, info.secret_key);
            metrics_report_attempt(r == 0);
            return r;
        },
        report_pause_us(), [&] { *last_report_ok = false; },
        [] { return upload_stop_requested(); });
    const annotated_lock lock(mutex_);
    if (settle(ret, device_key, start, duration, backoff_clock::now(), last_report_ok) ==
        outcome::accepted) {
        crash_point(crash_step::kAfterReport);
        return;
    }
    progress_line("<<<<<<<<<<<<<<<<< up_ts_info record error %s \n", printable_text(name).c_str());
    park(name, device_key, start, duration, "");
}

void report_keeper::park_unsent(const std::string& name, const std::string& device_key,
                                int64_t start, int64_t duration) {
    const annotated_lock lock(mutex_);
    park(name, device_key, start, duration, " for the next start");
}

std::map<std::string, std::vector<parked_report>> report_keeper::due_parked(
    backoff_clock::time_point now, size_t per_channel) {
    std::map<std::string, std::vector<parked_report>> due;
    const annotated_lock lock(mutex_);
    if (journal_.size() == 0) {
        device_api_.succeeded();  // nothing left to probe it with
        return due;
    }
    if (upload_stop_requested() || device_api_.waiting(now)) {
        return due;
    }
    for (const parked_report& r : journal_.entries()) {
        parked_state& own = parked_.try_emplace(r.seq, cap_, jitter_).first->second;
        if (own.curve.waiting(now) || now < own.refused_to) {
            continue;
        }
        std::vector<parked_report>& of_channel = due[r.device_key];
        if (of_channel.size() < per_channel) {
            of_channel.push_back(r);
        }
    }
    if (due.empty()) {
        // No parked report can probe the device API (each waits for itself): the next fresh
        // report gets its attempts instead.
        device_api_.succeeded();
    }
    return due;
}

void report_keeper::resend_parked(const std::vector<parked_report>& due,
                                  std::atomic<bool>* last_report_ok) {
    for (const parked_report& r : due) {
        const backoff_clock::time_point now = backoff_clock::now();
        {
            const annotated_lock lock(mutex_);
            if (!journal_.holds(r.seq)) {
                continue;  // a fresh report of the session was accepted since the list was made
            }
            if (upload_stop_requested() || device_api_.waiting(now)) {
                return;  // stopping, or the device API failed meanwhile
            }
        }
        const deviceinfo info = CDeviceinfoManager::getInstance()->getdeviceinfo(r.device_key);
        if (info.device_key.empty()) {
            continue;  // the channel left the registry; its report waits for it
        }
        // The exchange runs unlocked: a slow device API holds this channel's lane only.
        const int32_t ret =
            up_ts_info(r.session_start, r.session_duration, info.access_key, info.secret_key);
        metrics_report_attempt(ret == 0);
        const annotated_lock lock(mutex_);
        const outcome result =
            settle(ret, r.device_key, r.session_start, r.session_duration, now, last_report_ok);
        if (result == outcome::accepted) {
            progress_line("parked report of %s sent, %zu waiting\n",
                          printable_text(r.device_key).c_str(), journal_.size());
            continue;
        }
        if (result == outcome::service_failed) {
            return;
        }
        device_api_.succeeded();  // it answered: the trouble is this report's own
        parked_state& own = parked_.try_emplace(r.seq, cap_, jitter_).first->second;
        if (refused_by_client_error(ret)) {
            own.refused_to = now + cap_;
            if (!own.refused) {
                progress_line(
                    "parked report of %s refused with status %d, kept and sent again "
                    "every %lld s\n",
                    printable_text(r.device_key).c_str(), static_cast<int>(ret),
                    static_cast<long long>(cap_.count() / 1000));
            }
            own.refused = true;
        } else {
            own.refused = false;
            own.curve.failed(now);
        }
    }
}

void report_keeper::end_pass() {
    const annotated_lock lock(mutex_);
    // Back-off entries of reports that left the journal go with them.
    uint64_t refused = 0;
    for (auto it = parked_.begin(); it != parked_.end();) {
        if (!journal_.holds(it->first)) {
            it = parked_.erase(it);
            continue;
        }
        refused += it->second.refused ? 1 : 0;
        ++it;
    }
    if (upload_stop_requested()) {
        // A stopping daemon leaves nothing unwritten, the accepted reports included.
        note(log_.flush_all());
    }
    metrics_set_reports_parked(journal_.size());
    metrics_set_reports_refused(refused);
}
