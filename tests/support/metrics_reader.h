// read_metrics_file: a Prometheus text-format file as the format's reference parser reads it
// (tests/support/read_metrics.py over Debian's python3-prometheus-client), for tests that
// check what the daemon's metrics file says. Test-only; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>

struct parsed_metrics {
    // Family name (counters without "_total", as the parser names them) -> type.
    std::map<std::string, std::string> types;
    // 'name' or 'name{label="value",...}' (labels sorted) -> value.
    std::map<std::string, double> samples;

    bool has(const std::string& key) const { return samples.count(key) != 0; }
    double at(const std::string& key) const;  // NaN when absent
};

// Nullopt when the parser rejects the file (its reason in *error) or it cannot be read.
std::optional<parsed_metrics> read_metrics_file(const std::string& path, std::string* error);
