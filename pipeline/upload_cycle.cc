// up_ts_file_thread: one pass over the recording directory. Each segment file of a channel
// with a sub-stream URL is booked into its channel's session, uploaded, deleted after the
// store's 200 (while its name still refers to the very file sent), and its session reported
// with up to eight attempts (then parked for later passes). A file that is not a regular file,
// or is still being written, is left alone. A failure of the store ends the pass and backs the
// store off; a failure of one file backs that file off alone; a file passed over is announced
// once. Names and answers are printed with control bytes escaped. Runs on the upload timer's
// poller thread; passes never overlap, so the state below has no lock.
#include "pipeline/upload_cycle.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/errno_text.h"
#include "common/printable_text.h"
#include "devicecloud/corv_putret.h"
#include "devicecloud/corv_sent_file.h"
#include "devicecloud/corv_upload.h"
#include "devicecloud/vorla/upload_token.h"
#include "pipeline/failure_scope.h"
#include "pipeline/file_backoff.h"
#include "pipeline/object_key.h"
#include "pipeline/passed_over_notices.h"
#include "pipeline/report_keeper.h"
#include "pipeline/retry_backoff.h"
#include "pipeline/segment_metadata.h"
#include "pipeline/segment_name.h"
#include "pipeline/segment_skip.h"
#include "pipeline/sent_file_check.h"
#include "pipeline/session_booking.h"
#include "pipeline/upload_stop.h"
#include "platform/toolkit/exe_path.h"
#include "registry/deviceinfo_manager.h"
#include "service/host_utils.h"
#include "service/settings.h"
#include "status/metrics.h"

namespace {

// The current session of every channel seen since start-up; entries are never removed.
session_map deviceduration_map;
// False while the latest segment report failed; while false, sessions are not rotated.
bool last_up_tsrecord_status = true;

// What the cycle remembers between passes about failures and passed-over files; made at the
// first pass, once the settings are in place.
struct retry_state {
    retry_state() : retry_state(retry_cap_from_setting(g_retry_max_seconds)) {}
    explicit retry_state(std::chrono::milliseconds cap)
        : store(cap, system_jitter()),
          files(cap, system_jitter()),
          reports(toolkit::exeFullPath() + ".reports", cap, system_jitter()) {}
    retry_backoff store;  // the object store as a whole
    file_backoff files;   // files refused on their own
    passed_over_notices passed_over;
    report_keeper reports;
};

retry_state& retries() {
    static retry_state state;
    return state;
}

// How one directory entry went.
enum class entry_outcome { passed_over, waiting, uploaded, file_failed, store_failed };

// Progress goes to standard output at once, also when it is a pipe or a file.
__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
    std::fflush(stdout);
}

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};
struct token_releaser {
    void operator()(char* token) const { Vorla_Free(token); }
};

// Owns the upload's result record so its response body is released on every path.
class putret_holder {
  public:
    putret_holder() = default;
    ~putret_holder() { CorvFreePutret(&record_); }
    putret_holder(const putret_holder&) = delete;
    putret_holder& operator=(const putret_holder&) = delete;
    CorvPutret* get() { return &record_; }

  private:
    CorvPutret record_{};
};

void print_booking(booking_case kind, const std::string& device_key) {
    if (kind == booking_case::rotate) {
        say("*********new segment %s\n", printable_text(device_key).c_str());
    } else if (kind == booking_case::hold) {
        say("*********error upload ts recode segment  %s\n", printable_text(device_key).c_str());
    }
}

// A file left alone is announced by the first pass that leaves it, and again only when the
// reason changes; reason is any text naming it.
void pass_over(const std::string& name, const std::string& reason) {
    if (retries().passed_over.first_time(name, reason)) {
        say("ts  %s\n", printable_text(name).c_str());
        say("passed over %s: %s\n", printable_text(name).c_str(), reason.c_str());
    }
}

// Why a segment file's name or channel keeps it from upload: the words of its line and its
// metrics label.
struct name_skip {
    const char* text;
    const char* metric;
};
constexpr name_skip kBadName{"name does not parse", "bad_name"};
constexpr name_skip kUnknownChannel{"channel unknown", "unknown_channel"};
constexpr name_skip kNoSubstream{"no sub-stream URL", "no_substream"};

// Fills seg and info (a copy: a refresh on the other timer may replace the record meanwhile)
// and answers why the file cannot be taken up for its name or channel, or null.
const name_skip* why_name_skipped(const std::string& name, segment_name* seg, deviceinfo* info) {
    if (!parse_segment_name(name, seg)) {
        return &kBadName;
    }
    *info = CDeviceinfoManager::getInstance()->getdeviceinfo(seg->device_key);
    if (info->sub_rtsp.empty()) {
        return info->device_key.empty() ? &kUnknownChannel : &kNoSubstream;
    }
    return nullptr;
}

// A file the pass does not take up now (the store or the file itself backs off), counted for
// the metrics file as a full pass would count it: waiting, or passed over and why. Only its
// metadata is read, and nothing at all when no metrics file is written.
void count_entry(const std::string& dir, const std::string& name) {
    if (g_metrics_file.empty() || !is_segment_candidate(name)) {
        return;
    }
    segment_name seg;
    deviceinfo info;
    if (const name_skip* skip = why_name_skipped(name, &seg, &info)) {
        metrics_pass_skipped(skip->metric);
        return;
    }
    struct stat st;
    if (lstat((dir + name).c_str(), &st) != 0) {
        return;  // gone meanwhile
    }
    const segment_skip skip = why_segment_skipped_by_metadata(st, g_quiet_seconds);
    if (skip != segment_skip::none) {
        metrics_pass_skipped(segment_skip_metric(skip));
        if (skip == segment_skip::still_being_written) {  // it waits all the same
            metrics_pass_waiting(seg.end, static_cast<uint64_t>(st.st_size));
        }
        return;
    }
    metrics_pass_waiting(seg.end, static_cast<uint64_t>(st.st_size));
}

entry_outcome handle_entry(const std::string& dir, const std::string& name) {
    if (!is_segment_candidate(name)) {
        return entry_outcome::passed_over;
    }
    const backoff_clock::time_point now = backoff_clock::now();
    if (retries().files.waiting(name, now)) {
        count_entry(dir, name);
        return entry_outcome::waiting;
    }
    segment_name seg;
    deviceinfo info;
    if (const name_skip* skip = why_name_skipped(name, &seg, &info)) {
        pass_over(name, skip->text);
        metrics_pass_skipped(skip->metric);
        return entry_outcome::passed_over;
    }
    const std::string path = dir + name;
    const segment_skip skip = why_segment_skipped(path, g_quiet_seconds);
    if (skip != segment_skip::none) {
        if (retries().passed_over.first_time(name, segment_skip_text(skip))) {
            say("%s: %s\n", segment_skip_text(skip), printable_text(name).c_str());
        }
        metrics_pass_skipped(segment_skip_metric(skip));
        if (skip == segment_skip::still_being_written) {  // it waits all the same
            metrics_pass_waiting(seg.end, metrics_file_bytes(path));
        }
        return entry_outcome::passed_over;
    }
    const uint64_t bytes = metrics_file_bytes(path);

    // Planned now because the key names the session, committed only after the store took the
    // file: a retried file then books as on its first try and its duration counts once.
    const session_booking booking = plan_booking(deviceduration_map, seg.device_key, seg.start,
                                                 seg.end, last_up_tsrecord_status);
    std::string object_key;
    if (!make_object_key(g_appid, info.channel_index, seg.start, seg.end, booking.entry.start,
                         &object_key)) {
        if (retries().passed_over.first_time(name, "object key too long")) {
            say("object key longer than %zu characters, file left in place: %s\n",
                kMaxObjectKeyLength, printable_text(name).c_str());
        }
        metrics_pass_skipped("object_key_too_long");
        metrics_pass_waiting(seg.end, bytes);
        return entry_outcome::passed_over;
    }
    retries().passed_over.taken(name);
    say("ts  %s\n", printable_text(name).c_str());
    print_booking(booking.kind, seg.device_key);

    const std::unique_ptr<char, token_releaser> token(get_upload_token(g_ak, g_sk));
    segment_metadata metadata(segment_duration(seg.start, seg.end));
    int ret;
    int status;
    CorvSentFile sent;
    {
        putret_holder result;
        ret = CorvUploadFileSent(path.c_str(), g_upload_url.c_str(), token.get(),
                                 object_key.c_str(), metadata.params(), segment_metadata::kCount,
                                 nullptr, result.get(), &sent);
        result.get()->error[sizeof result.get()->error - 1] = '\0';
        status = result.get()->code;
        say("upload ts ret:%d key:%s code:%d error:%s\n", ret, object_key.c_str(), status,
            printable_text(result.get()->error).c_str());
    }
    metrics_upload_attempt(ret == kCorvUploadOk, bytes);
    if (ret != kCorvUploadOk) {
        metrics_pass_waiting(seg.end, bytes);
        // The file stays. The store's own trouble ends the pass; a file's own waits alone.
        if (upload_failure_scope(ret, status) == failure_scope::service) {
            return entry_outcome::store_failed;
        }
        retries().files.failed(name, backoff_clock::now());
        return entry_outcome::file_failed;
    }
    retries().files.succeeded(name);
    commit_booking(&deviceduration_map, seg.device_key, booking);
    // A file that cannot be removed is met, uploaded and reported again by later passes; one
    // put in its place or written to since it was sent is handled by a later pass.
    if (still_names_sent_file(path, sent)) {
        std::remove(path.c_str());
    } else {
        say("file changed since its upload, left in place: %s\n", printable_text(name).c_str());
    }
    retries().reports.report_upload(name, seg.device_key, booking.entry.start,
                                    booking.entry.duration, info, &last_up_tsrecord_status);
    return entry_outcome::uploaded;
}

// The rest of the listing while the store backs off, for the metrics file only.
void count_rest(const std::string& dir, DIR* listing) {
    if (g_metrics_file.empty()) {
        return;
    }
    while (const dirent* entry = readdir(listing)) {
        count_entry(dir, entry->d_name);
    }
}

}  // namespace

void up_ts_file_thread() {
    say("up_ts_file_thread .. \n");
    char dir[1024] = {0};
    if (get_exe_path(dir, sizeof dir) == nullptr) {
        say("recording directory unknown, pass skipped\n");
        return;
    }
    say("%s\n", dir);
    const std::unique_ptr<DIR, dir_closer> listing(opendir(dir));
    if (!listing) {
        say("cannot open recording directory %s: %s, pass skipped\n", dir,
            errno_text(errno).c_str());
        return;
    }
    retry_state& state = retries();
    const report_keeper::pass reporting(state.reports, &last_up_tsrecord_status);
    const metrics_pass tally;  // publishes the backlog when the pass ends
    if (state.store.waiting(backoff_clock::now())) {
        // The store failed lately: the files wait for its back-off, and are only counted.
        count_rest(dir, listing.get());
        return;
    }
    state.files.begin_pass();
    state.passed_over.begin_pass();
    // Entries in the order the system returns them; removing the current one is allowed.
    // A stopping daemon leaves the files after the one under way for its next run.
    bool whole_directory = false;
    while (!upload_passes_stopped()) {
        const dirent* entry = readdir(listing.get());
        if (entry == nullptr) {
            whole_directory = true;
            break;
        }
        const entry_outcome outcome = handle_entry(dir, entry->d_name);
        if (outcome == entry_outcome::store_failed) {
            state.store.failed(backoff_clock::now());
            count_rest(dir, listing.get());
            break;  // the files after this one wait for the store's back-off
        }
        if (outcome == entry_outcome::uploaded) {
            state.store.succeeded();
        }
    }
    if (whole_directory) {
        state.files.end_complete_pass();
        state.passed_over.end_complete_pass();
    }
}
