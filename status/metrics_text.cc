// Writes each metric family with its HELP and TYPE lines. Whole numbers are printed as such;
// times as seconds with millisecond decimals.
#include "status/metrics_text.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/saturating.h"

namespace {

class family_writer {
  public:
    explicit family_writer(std::string* out) : out_(out) {}

    void head(const char* name, const char* type, const char* help) {
        *out_ += "# HELP ";
        *out_ += name;
        *out_ += ' ';
        *out_ += help;
        *out_ += "\n# TYPE ";
        *out_ += name;
        *out_ += ' ';
        *out_ += type;
        *out_ += '\n';
    }

    void sample(const std::string& name_and_labels, uint64_t value) {
        char text[32];
        snprintf(text, sizeof text, "%" PRIu64, value);
        line(name_and_labels, text);
    }

    void seconds(const std::string& name_and_labels, int64_t ms) {
        char text[40];
        const char* sign = ms < 0 ? "-" : "";
        const uint64_t magnitude =
            ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
        snprintf(text, sizeof text, "%s%" PRIu64 ".%03" PRIu64, sign, magnitude / 1000,
                 magnitude % 1000);
        line(name_and_labels, text);
    }

  private:
    void line(const std::string& name_and_labels, const char* value) {
        *out_ += name_and_labels;
        *out_ += ' ';
        *out_ += value;
        *out_ += '\n';
    }

    std::string* out_;
};

std::string with_label(const char* name, const char* label, const std::string& value) {
    return std::string(name) + "{" + label + "=\"" + escape_label_value(value) + "\"}";
}

}  // namespace

std::string escape_label_value(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string render_metrics(const metrics_snapshot& s, int64_t now_ms, const std::string& version,
                           const std::string& build) {
    std::string out;
    family_writer w(&out);

    w.head("segment_uploader_build_info", "gauge", "Version and build of the running daemon.");
    w.sample("segment_uploader_build_info{version=\"" + escape_label_value(version) +
                 "\",build=\"" + escape_label_value(build) + "\"}",
             1);

    w.head("segment_uploader_backlog_files", "gauge",
           "Segment files of known channels waiting in the directory at the last pass.");
    w.sample("segment_uploader_backlog_files", s.backlog_files);
    w.head("segment_uploader_backlog_bytes", "gauge",
           "Bytes of the segment files of known channels waiting at the last pass.");
    w.sample("segment_uploader_backlog_bytes", s.backlog_bytes);

    int64_t age_ms = 0;
    if (s.backlog_files > 0 && now_ms > s.oldest_waiting_end_ms)
        age_ms = saturating_sub(now_ms, s.oldest_waiting_end_ms);
    w.head("segment_uploader_oldest_segment_age_seconds", "gauge",
           "Now minus the end time of the oldest waiting segment of a known channel; 0 when "
           "none waits.");
    w.seconds("segment_uploader_oldest_segment_age_seconds", age_ms);

    w.head("segment_uploader_uploads_total", "counter", "Upload attempts by outcome.");
    w.sample(with_label("segment_uploader_uploads_total", "result", "ok"), s.uploads_ok);
    w.sample(with_label("segment_uploader_uploads_total", "result", "failed"), s.uploads_failed);
    w.head("segment_uploader_upload_bytes_total", "counter", "Bytes of the files stored.");
    w.sample("segment_uploader_upload_bytes_total", s.upload_bytes);

    w.head("segment_uploader_reports_total", "counter", "Segment report attempts by outcome.");
    w.sample(with_label("segment_uploader_reports_total", "result", "ok"), s.reports_ok);
    w.sample(with_label("segment_uploader_reports_total", "result", "failed"), s.reports_failed);
    w.head("segment_uploader_reports_parked", "gauge",
           "Segment reports waiting in the report journal.");
    w.sample("segment_uploader_reports_parked", s.reports_parked);
    w.head("segment_uploader_reports_refused", "gauge",
           "Parked segment reports the device API refused with a client error at their last "
           "resend; kept and sent again after the retry cap.");
    w.sample("segment_uploader_reports_refused", s.reports_refused);
    w.head("segment_uploader_clock_waiting", "gauge",
           "1 while the system clock reads long before this build: nothing is uploaded or "
           "reported until it is set.");
    w.sample("segment_uploader_clock_waiting", s.clock_waiting ? 1 : 0);
    w.head("segment_uploader_clock_offset_seconds", "gauge",
           "The object store's clock minus this host's, from the Date header of its last answer.");
    w.seconds("segment_uploader_clock_offset_seconds",
              static_cast<int64_t>(std::llround(s.clock_offset_s * 1000)));
    w.head("segment_uploader_reports_dropped_total", "counter",
           "Reports due that a report journal load dropped over its cap of 100,000.");
    w.sample("segment_uploader_reports_dropped_total", s.reports_dropped);
    w.head("segment_uploader_journal_flushes_total", "counter",
           "Flushes of the report journal to disk.");
    w.sample("segment_uploader_journal_flushes_total", s.journal_flushes);
    w.head("segment_uploader_journal_written_bytes_total", "counter",
           "Bytes written to the report journal (appended records and compactions).");
    w.sample("segment_uploader_journal_written_bytes_total", s.journal_bytes);

    w.head("segment_uploader_segment_freshness_seconds", "histogram",
           "Time from a segment's finish (renamed in, closed by its writer, or last written) to "
           "the object store's 200 for it.");
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= kFreshnessBuckets; ++i) {
        cumulative += s.freshness_counts[i];
        char bound[24] = "+Inf";
        if (i < kFreshnessBuckets)
            snprintf(bound, sizeof bound, "%g", kFreshnessBounds[i]);
        w.sample(with_label("segment_uploader_segment_freshness_seconds_bucket", "le", bound),
                 cumulative);
    }
    w.seconds("segment_uploader_segment_freshness_seconds_sum", s.freshness_sum_ms);
    w.sample("segment_uploader_segment_freshness_seconds_count", cumulative);

    w.head("segment_uploader_last_upload_success_timestamp_seconds", "gauge",
           "Unix time of the last stored file; 0 before the first.");
    w.seconds("segment_uploader_last_upload_success_timestamp_seconds", s.last_upload_success_ms);

    w.head("segment_uploader_registry_channels", "gauge",
           "Channels in the device registry after its last good refresh.");
    w.sample("segment_uploader_registry_channels", s.registry_channels);
    w.head("segment_uploader_registry_last_refresh_success_timestamp_seconds", "gauge",
           "Unix time of the registry's last good refresh; 0 before the first.");
    w.seconds("segment_uploader_registry_last_refresh_success_timestamp_seconds",
              s.registry_refresh_success_ms);

    w.head("segment_uploader_evicted_files_total", "counter",
           "Waiting segment files deleted unsent to keep KEEP_FREE_MB free.");
    w.sample("segment_uploader_evicted_files_total", s.evicted_files);
    w.head("segment_uploader_evicted_bytes_total", "counter",
           "Bytes of the segment files deleted unsent to keep KEEP_FREE_MB free.");
    w.sample("segment_uploader_evicted_bytes_total", s.evicted_bytes);

    w.head("segment_uploader_upload_cap_kibps", "gauge",
           "The cap on all uploads together in KiB/s, from MAX_UPLOAD_KBPS and its timetable; 0: "
           "no cap. During a pause, the cap uploads under way keep.");
    w.sample("segment_uploader_upload_cap_kibps", s.upload_cap_kibps);
    w.head("segment_uploader_uploads_paused", "gauge",
           "1 while the upload timetable pauses uploads: no new upload starts.");
    w.sample("segment_uploader_uploads_paused", s.uploads_paused ? 1 : 0);
    w.head("segment_uploader_last_reload_failed", "gauge",
           "1 while the last reload of configstorage.ini (SIGHUP) failed and kept the old "
           "settings; 0 otherwise.");
    w.sample("segment_uploader_last_reload_failed", s.last_reload_failed ? 1 : 0);
    w.head("segment_uploader_last_reload_timestamp_seconds", "gauge",
           "Unix time the last reload of configstorage.ini ended; 0 before the first.");
    w.seconds("segment_uploader_last_reload_timestamp_seconds", s.last_reload_ms);

    w.head("segment_uploader_skipped_files", "gauge",
           "Files passed over at the last pass, by reason.");
    for (const auto& [reason, count] : s.skipped)
        w.sample(with_label("segment_uploader_skipped_files", "reason", reason), count);
    return out;
}
