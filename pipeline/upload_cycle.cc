// up_ts_file_thread: one pass over the recording directory. Each segment file of a channel
// with a sub-stream URL is booked into its channel's session, uploaded, deleted after the
// store's 200 (while its name still refers to the very file sent), and its session reported
// with up to eight attempts. A file that is not a regular file, or is still being written, is
// left alone. Names and answers are printed with control bytes escaped. Runs on the upload
// timer's poller thread; passes never overlap, so the state below has no lock.
#include "pipeline/upload_cycle.h"

#include <dirent.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "devicecloud/corv_putret.h"
#include "devicecloud/corv_sent_file.h"
#include "devicecloud/corv_upload.h"
#include "devicecloud/vorla/upload_token.h"
#include "pipeline/object_key.h"
#include "common/printable_text.h"
#include "pipeline/report_retry.h"
#include "pipeline/segment_metadata.h"
#include "pipeline/segment_name.h"
#include "pipeline/segment_report.h"
#include "pipeline/segment_skip.h"
#include "pipeline/sent_file_check.h"
#include "pipeline/session_booking.h"
#include "pipeline/skip_notices.h"
#include "pipeline/upload_stop.h"
#include "registry/deviceinfo_manager.h"
#include "service/host_utils.h"
#include "service/settings.h"
#include "status/metrics.h"

namespace {

// The current session of every channel seen since start-up; entries are never removed.
session_map deviceduration_map;
// False while the latest segment report failed; while false, sessions are not rotated.
bool last_up_tsrecord_status = true;
// Files passed over as not regular or still being written, so each gets its line once.
skip_notices passed_over;

// Progress goes to standard output at once, also when it is a pipe or a file.
__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
    std::fflush(stdout);
}

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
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

void report_segment(const std::string& name, const session_booking& booking,
                    const deviceinfo& info) {
    const bool reported = report_with_retries(
        [&] {
            const int32_t r = up_ts_info(booking.entry.start, booking.entry.duration,
                                         info.access_key, info.secret_key);
            metrics_report_attempt(r == 0);
            return r;
        },
        report_pause_us(), [] { last_up_tsrecord_status = false; });
    if (reported) {
        last_up_tsrecord_status = true;
    } else {
        say("<<<<<<<<<<<<<<<<< up_ts_info record error %s \n", printable_text(name).c_str());
    }
}

void handle_entry(const std::string& dir, const std::string& name) {
    if (!is_segment_candidate(name)) {
        return;
    }
    say("ts  %s\n", printable_text(name).c_str());
    segment_name seg;
    if (!parse_segment_name(name, &seg)) {
        metrics_pass_skipped("bad_name");
        return;
    }
    // A copy: a refresh on the other timer may replace the record meanwhile.
    const deviceinfo info = CDeviceinfoManager::getInstance()->getdeviceinfo(seg.device_key);
    if (info.sub_rtsp.empty()) {
        metrics_pass_skipped(info.device_key.empty() ? "unknown_channel" : "no_substream");
        return;
    }
    const std::string path = dir + name;
    const segment_skip skip = why_segment_skipped(path, g_quiet_seconds);
    if (skip != segment_skip::none) {
        if (passed_over.first_meeting(name, static_cast<int>(skip))) {
            say("%s: %s\n", segment_skip_text(skip), printable_text(name).c_str());
        }
        metrics_pass_skipped(segment_skip_metric(skip));
        return;
    }
    const uint64_t bytes = metrics_file_bytes(path);

    // Planned now because the key names the session, committed only after the store took the
    // file: a retried file then books as on its first try and its duration counts once.
    const session_booking booking = plan_booking(deviceduration_map, seg.device_key, seg.start,
                                                 seg.end, last_up_tsrecord_status);
    std::string object_key;
    if (!make_object_key(g_appid, info.channel_index, seg.start, seg.end, booking.entry.start,
                         &object_key)) {
        say("object key longer than %zu characters, file left in place: %s\n", kMaxObjectKeyLength,
            printable_text(name).c_str());
        metrics_pass_skipped("object_key_too_long");
        metrics_pass_waiting(seg.end, bytes);
        return;
    }
    print_booking(booking.kind, seg.device_key);

    const std::unique_ptr<char, token_releaser> token(get_upload_token(g_ak, g_sk));
    segment_metadata metadata(segment_duration(seg.start, seg.end));
    int ret;
    CorvSentFile sent;
    {
        putret_holder result;
        ret = CorvUploadFileSent(path.c_str(), g_upload_url.c_str(), token.get(),
                                 object_key.c_str(), metadata.params(), segment_metadata::kCount,
                                 nullptr, result.get(), &sent);
        result.get()->error[sizeof result.get()->error - 1] = '\0';
        say("upload ts ret:%d key:%s code:%d error:%s\n", ret, object_key.c_str(),
            result.get()->code, printable_text(result.get()->error).c_str());
    }
    metrics_upload_attempt(ret == 0, bytes);
    if (ret != 0) {
        metrics_pass_waiting(seg.end, bytes);
        return;  // the file stays and is tried again by the next pass
    }
    commit_booking(&deviceduration_map, seg.device_key, booking);
    // A file that cannot be removed is met, uploaded and reported again by later passes; one
    // put in its place or written to since it was sent is handled by a later pass.
    if (still_names_sent_file(path, sent)) {
        std::remove(path.c_str());
    } else {
        say("file changed since its upload, left in place: %s\n", printable_text(name).c_str());
    }
    report_segment(name, booking, info);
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
    const metrics_pass tally;  // publishes the backlog when the pass ends
    // Entries in the order the system returns them; removing the current one is allowed.
    // A stopping daemon leaves the files after the one under way for its next run.
    while (!upload_passes_stopped()) {
        const dirent* entry = readdir(listing.get());
        if (entry == nullptr) {
            break;
        }
        handle_entry(dir, entry->d_name);
    }
    passed_over.end_pass();
}
