// The metrics in the Prometheus text exposition format (version 0.0.4), as node_exporter's
// textfile collector reads it. A pure function of its inputs; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "status/metrics.h"

// The whole file's text for the snapshot at now_ms (Unix milliseconds; the oldest segment's
// age is measured against it). version and build label segment_uploader_build_info.
std::string render_metrics(const metrics_snapshot& s, int64_t now_ms, const std::string& version,
                           const std::string& build);

// A label value escaped as the format wants it: backslash, double quote and line feed.
std::string escape_label_value(const std::string& value);
