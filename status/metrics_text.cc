// Writes each metric family with its HELP and TYPE lines. Whole numbers are printed as such;
// times as seconds with millisecond decimals.
#include "status/metrics_text.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/saturating.h"

namespace {

// Appends to a string owned by the caller, which must outlive the writer. The Prometheus text
// format wants the lines of one family together, so a call to head is followed by all samples of
// that family before the next head.
class family_writer {
  public:
    explicit family_writer(std::string* out) : out_(out) {}

    // The help text goes out unescaped, so it must hold no newline or backslash; a newline would
    // break the line structure.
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

    // Expects the labels already attached and escaped, as with_label returns them. The largest
    // uint64_t has 20 digits, so the buffer suffices.
    void sample(const std::string& name_and_labels, uint64_t value) {
        char text[32];
        snprintf(text, sizeof text, "%" PRIu64, value);
        line(name_and_labels, text);
    }

    void seconds(const std::string& name_and_labels, int64_t ms) {
        char text[40];
        // The sign is printed apart from the number because whole seconds alone would lose it:
        // -250 ms has 0 whole seconds, yet must read -0.250.
        const char* sign = ms < 0 ? "-" : "";
        // Negating in unsigned arithmetic is defined for the lowest int64_t too, where a plain
        // minus would overflow.
        const uint64_t magnitude =
            ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
        // The decimals are padded to three digits: 5 ms gives 0.005, and 90500 ms gives 90.500.
        // Integer arithmetic keeps large Unix times exact to the millisecond.
        snprintf(text, sizeof text, "%s%" PRIu64 ".%03" PRIu64, sign, magnitude / 1000,
                 magnitude % 1000);
        line(name_and_labels, text);
    }

    // A family of one sample without labels, named as the family: most of the file.
    void gauge(const char* name, const char* help, uint64_t value) {
        head(name, "gauge", help);
        sample(name, value);
    }
    void counter(const char* name, const char* help, uint64_t value) {
        head(name, "counter", help);
        sample(name, value);
    }
    void gauge_seconds(const char* name, const char* help, int64_t ms) {
        head(name, "gauge", help);
        seconds(name, ms);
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

// Only the value is escaped; name and label must already be valid, as the literals passed here
// are.
std::string with_label(const char* name, const char* label, const std::string& value) {
    return std::string(name) + "{" + label + "=\"" + escape_label_value(value) + "\"}";
}

}  // namespace

// Escapes the three characters the text format reserves inside a quoted label value; all other
// bytes pass through unchanged.
std::string escape_label_value(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    // A single pass over the input, so a backslash added for a quote or newline is not itself
    // escaped again.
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

// The text depends only on the arguments, and now_ms enters only through the age of the oldest
// segment. That is why metrics_file may skip a write when generation stands still and no segment
// waits.
std::string render_metrics(const metrics_snapshot& s, int64_t now_ms, const std::string& version,
                           const std::string& build) {
    std::string out;
    family_writer w(&out);

    // The value is a constant 1; the information sits in the labels, which is why it needs two
    // labels and cannot use with_label.
    w.head("segment_uploader_build_info", "gauge", "Version and build of the running daemon.");
    w.sample("segment_uploader_build_info{version=\"" + escape_label_value(version) +
                 "\",build=\"" + escape_label_value(build) + "\"}",
             1);

    w.gauge("segment_uploader_backlog_files",
            "Segment files of known channels waiting in the directory at the last pass.",
            s.backlog_files);
    w.gauge("segment_uploader_backlog_bytes",
            "Bytes of the segment files of known channels waiting at the last pass.",
            s.backlog_bytes);

    int64_t age_ms = 0;
    // An end time at or after now, as with a clock running behind, gives 0 rather than a negative
    // age. The subtraction saturates because an end time far below zero could overflow it. An end
    // 90500 ms ago prints as 90.500.
    if (s.backlog_files > 0 && now_ms > s.oldest_waiting_end_ms)
        age_ms = saturating_sub(now_ms, s.oldest_waiting_end_ms);
    w.gauge_seconds(
        "segment_uploader_oldest_segment_age_seconds",
        "Now minus the end time of the oldest waiting segment of a known channel; 0 when "
        "none waits.",
        age_ms);

    // Both outcomes share one head, since they are two series of one family; their sum is the
    // number of attempts.
    w.head("segment_uploader_uploads_total", "counter", "Upload attempts by outcome.");
    w.sample(with_label("segment_uploader_uploads_total", "result", "ok"), s.uploads_ok);
    w.sample(with_label("segment_uploader_uploads_total", "result", "failed"), s.uploads_failed);
    w.counter("segment_uploader_upload_bytes_total", "Bytes of the files stored.", s.upload_bytes);

    w.head("segment_uploader_reports_total", "counter", "Segment report attempts by outcome.");
    w.sample(with_label("segment_uploader_reports_total", "result", "ok"), s.reports_ok);
    w.sample(with_label("segment_uploader_reports_total", "result", "failed"), s.reports_failed);
    w.gauge("segment_uploader_reports_parked", "Segment reports waiting in the report journal.",
            s.reports_parked);
    w.gauge("segment_uploader_reports_refused",
            "Parked segment reports the device API refused with a client error at their last "
            "resend; kept and sent again after the retry cap.",
            s.reports_refused);
    w.gauge("segment_uploader_clock_waiting",
            "1 while the system clock reads long before this build: nothing is uploaded or "
            "reported until it is set.",
            s.clock_waiting ? 1 : 0);
    // The offset may be negative when this host runs ahead. It is rounded to the nearest
    // millisecond, not cut: -0.0296 s becomes -30 ms and prints as -0.030.
    w.gauge_seconds(
        "segment_uploader_clock_offset_seconds",
        "The object store's clock minus this host's, from the Date header of its last answer.",
        static_cast<int64_t>(std::llround(s.clock_offset_s * 1000)));
    w.counter("segment_uploader_reports_dropped_total",
              "Reports due that a report journal load dropped over its cap of 100,000.",
              s.reports_dropped);
    w.counter("segment_uploader_journal_flushes_total", "Flushes of the report journal to disk.",
              s.journal_flushes);
    w.counter("segment_uploader_journal_written_bytes_total",
              "Bytes written to the report journal (appended records and compactions).",
              s.journal_bytes);

    // A histogram is one family whose samples carry the suffixes _bucket, _sum and _count, so the
    // head names it without a suffix and the samples are written one by one.
    w.head("segment_uploader_segment_freshness_seconds", "histogram",
           "Time from a segment's finish (renamed in, closed by its writer, or last written) to "
           "the object store's 200 for it.");
    // The snapshot counts each segment in one bucket only, while the format wants each bucket to
    // include all smaller ones. Counts of 3, 2, 0 are printed as 3, 5, 5.
    uint64_t cumulative = 0;
    // Runs one past the last bound on purpose, to take in the extra slot for times beyond every
    // bound. freshness_counts must therefore keep kFreshnessBuckets + 1 elements.
    for (size_t i = 0; i <= kFreshnessBuckets; ++i) {
        cumulative += s.freshness_counts[i];
        // The last round keeps +Inf, the bound the format requires. For the others %g leaves out
        // trailing zeros, giving 0.25, 1 and 1800; this text is part of the series' identity, so
        // changing its form would start new series.
        char bound[24] = "+Inf";
        if (i < kFreshnessBuckets)
            snprintf(bound, sizeof bound, "%g", kFreshnessBounds[i]);
        w.sample(with_label("segment_uploader_segment_freshness_seconds_bucket", "le", bound),
                 cumulative);
    }
    w.seconds("segment_uploader_segment_freshness_seconds_sum", s.freshness_sum_ms);
    // After the loop cumulative equals the +Inf bucket, and the format requires the count to match
    // it.
    w.sample("segment_uploader_segment_freshness_seconds_count", cumulative);

    w.gauge_seconds("segment_uploader_last_upload_success_timestamp_seconds",
                    "Unix time of the last stored file; 0 before the first.",
                    s.last_upload_success_ms);

    w.gauge("segment_uploader_registry_channels",
            "Channels in the device registry after its last good refresh.", s.registry_channels);
    w.gauge_seconds("segment_uploader_registry_last_refresh_success_timestamp_seconds",
                    "Unix time of the registry's last good refresh; 0 before the first.",
                    s.registry_refresh_success_ms);

    w.counter("segment_uploader_evicted_files_total",
              "Waiting segment files deleted unsent to keep KEEP_FREE_MB free.", s.evicted_files);
    w.counter("segment_uploader_evicted_bytes_total",
              "Bytes of the segment files deleted unsent to keep KEEP_FREE_MB free.",
              s.evicted_bytes);

    // To be read together with the pause gauge below: 0 here with a pause on means that uploads
    // under way run without a cap, not that new ones may start.
    w.gauge("segment_uploader_upload_cap_kibps",
            "The cap on all uploads together in KiB/s, from MAX_UPLOAD_KBPS and its timetable; 0: "
            "no cap. During a pause, the cap uploads under way keep.",
            s.upload_cap_kibps);
    w.gauge("segment_uploader_uploads_paused",
            "1 while the upload timetable pauses uploads: no new upload starts.",
            s.uploads_paused ? 1 : 0);
    w.gauge("segment_uploader_last_reload_failed",
            "1 while the last reload of configstorage.ini (SIGHUP) failed and kept the old "
            "settings; 0 otherwise.",
            s.last_reload_failed ? 1 : 0);
    w.gauge_seconds("segment_uploader_last_reload_timestamp_seconds",
                    "Unix time the last reload of configstorage.ini ended; 0 before the first.",
                    s.last_reload_ms);

    w.head("segment_uploader_skipped_files", "gauge",
           "Files passed over at the last pass, by reason.");
    // The map is sorted by reason, so the lines keep their order from one write to the next.
    // Reasons at 0 are printed too, which keeps their series alive.
    for (const auto& [reason, count] : s.skipped)
        w.sample(with_label("segment_uploader_skipped_files", "reason", reason), count);
    return out;
}
