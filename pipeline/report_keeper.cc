// Reporting after an upload, parking, and sending parked reports again. Upload timer thread
// only.
#include "pipeline/report_keeper.h"

#include <cstdio>
#include <set>
#include <vector>

#include "common/printable_text.h"
#include "pipeline/failure_scope.h"
#include "pipeline/report_retry.h"
#include "pipeline/segment_report.h"
#include "pipeline/upload_stop.h"
#include "registry/deviceinfo_manager.h"
#include "status/metrics.h"

// Sends a segment report right after its upload and, when that fails, leaves it in journal_ for
// resend_parked() to try in later passes. Both paths feed device_api_: a service failure in either
// holds back the whole round of parked reports while it is waiting, whereas parked_backoff_ delays
// a single entry. Parking changes memory only and the file is written at the start of
// resend_parked(), so that call is needed even when nothing is due.
report_keeper::report_keeper(const std::string& journal_path, std::chrono::milliseconds cap,
                             jitter_source jitter)
    : journal_(journal_path), cap_(cap), jitter_(jitter), device_api_(cap, jitter) {
    note(journal_.load());
    if (journal_.size() > 0) {
        std::printf("%zu parked segment reports in %s\n", journal_.size(), journal_path.c_str());
        std::fflush(stdout);
    }
}

void report_keeper::note(const std::string& problem) {
    // A journal that cannot be written is tried again every pass; its trouble is told once.
    if (!problem.empty() && problem != last_problem_) {
        std::printf("report journal: %s\n", problem.c_str());
        std::fflush(stdout);
    }
    // Stored even when empty, so a success in between makes the same problem news again: "A", "A"
    // prints once, "A", "", "A" twice.
    last_problem_ = problem;
}

// A fresh report goes out even while device_api_ is waiting; only resend_parked() asks it first.
void report_keeper::report_upload(const std::string& name, const std::string& device_key,
                                  int64_t start, int64_t duration, const deviceinfo& info,
                                  bool* last_report_ok) {
    const int32_t ret = report_with_retries(
        [&] {
            const int32_t r = up_ts_info(start, duration, info.access_key, info.secret_key);
            metrics_report_attempt(r == 0);
            return r;
        },
        report_pause_us(), [&] { *last_report_ok = false; },
        [] { return upload_stop_requested(); });
    if (ret == 0) {
        *last_report_ok = true;
        device_api_.succeeded();
        // A parked report of this session carries less and is no longer needed.
        note(journal_.accepted(device_key, start, duration));
        return;
    }
    if (report_failure_scope(ret) == failure_scope::service) {
        // Reads the clock anew because the attempts and their pauses may have taken seconds.
        device_api_.failed(backoff_clock::now());
    }
    const std::string printable_name = printable_text(name);
    std::printf("<<<<<<<<<<<<<<<<< up_ts_info record error %s \n", printable_name.c_str());
    note(journal_.park(device_key, start, duration));
    std::printf("report of %s parked, %zu waiting\n", printable_name.c_str(), journal_.size());
    std::fflush(stdout);
}

void report_keeper::resend_parked(backoff_clock::time_point now, bool* last_report_ok) {
    // Comes before the early return, so parks reach the file even during a stop or a device API
    // wait.
    note(journal_.save_if_dirty());
    if (journal_.size() == 0 || upload_stop_requested() || device_api_.waiting(now)) {
        return;
    }
    // A copy: accepting a report changes the journal.
    const std::vector<parked_report> parked = journal_.entries();
    for (const parked_report& r : parked) {
        if (upload_stop_requested()) {
            break;
        }
        // Finds the entry's curve from earlier passes, or starts one at its first resend.
        auto own = parked_backoff_.try_emplace(r.seq, cap_, jitter_).first;
        if (own->second.waiting(now)) {
            continue;
        }
        // Looked up for each send, as the journal keeps no access or secret key.
        const deviceinfo info = CDeviceinfoManager::getInstance()->getdeviceinfo(r.device_key);
        if (info.device_key.empty()) {
            continue;  // the channel left the registry; its report waits for it
        }
        const int32_t ret =
            up_ts_info(r.session_start, r.session_duration, info.access_key, info.secret_key);
        metrics_report_attempt(ret == 0);
        if (ret == 0) {
            *last_report_ok = true;
            device_api_.succeeded();
            note(journal_.accepted(r.device_key, r.session_start, r.session_duration));
            std::printf("parked report of %s sent, %zu waiting\n",
                        printable_text(r.device_key).c_str(), journal_.size());
            std::fflush(stdout);
            continue;
        }
        *last_report_ok = false;
        if (report_failure_scope(ret) == failure_scope::service) {
            device_api_.failed(now);
            // The entry's own curve is left alone, so this report is tried first again once the
            // device API's wait is over.
            break;
        }
        own->second.failed(now);
    }
    // Back-off entries of reports that left the journal go with them.
    std::set<uint64_t> present;
    // Read again because the copy above still lists reports accepted in this round.
    for (const parked_report& r : journal_.entries()) {
        present.insert(r.seq);
    }
    for (auto it = parked_backoff_.begin(); it != parked_backoff_.end();) {
        it = present.count(it->first) != 0 ? std::next(it) : parked_backoff_.erase(it);
    }
}
