// upload_rate_sink: a loopback HTTP/1.1 server (cpp-httplib, several connections at once) that
// reads POST bodies in steps without keeping them and notes when each step arrived, so a test
// can tell the rate at which uploads reached it, all together or one connection at a time.
// Test-only helper, header-only.
//
// Thread contract: the server's threads write the timeline under one mutex; every public
// method is safe from the test's thread. The destructor stops the server and joins it.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/httplib_serving.h"

class upload_rate_sink {
  public:
    using clock = std::chrono::steady_clock;

    upload_rate_sink() {
        server_.Post("/", [this](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& content) {
            const std::string peer = std::to_string(req.remote_port);
            content([&](const char*, size_t n) {
                arrived(peer, n);
                return true;
            });
            res.set_header("Connection", "close");
            res.set_content("stored", "text/plain");
        });
        serving_.emplace(server_);
    }
    upload_rate_sink(const upload_rate_sink&) = delete;
    upload_rate_sink& operator=(const upload_rate_sink&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(serving_->port()) + "/"; }

    // Body bytes received so far, all connections together.
    uint64_t bytes() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return total_;
    }
    // Body bytes received so far on each connection (by the client's port).
    std::map<std::string, uint64_t> bytes_by_connection() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return by_peer_;
    }
    // The rate in KiB/s at which the bytes from the from-th to the to-th arrived (all
    // connections together); 0 before the to-th has.
    double kib_per_second_between(uint64_t from, uint64_t to) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto first = reached(from);
        const auto last = reached(to);
        if (!first || !last || *last <= *first)
            return 0;
        const double seconds = std::chrono::duration<double>(*last - *first).count();
        return static_cast<double>(to - from) / 1024.0 / seconds;
    }

  private:
    void arrived(const std::string& peer, size_t n) {
        const auto now = clock::now();
        const std::lock_guard<std::mutex> lock(mutex_);
        total_ += n;
        by_peer_[peer] += n;
        timeline_.emplace_back(total_, now);
    }
    // When the total first reached bytes, if it has.
    std::optional<clock::time_point> reached(uint64_t bytes) const {
        const auto at = std::lower_bound(timeline_.begin(), timeline_.end(), bytes,
                                         [](const std::pair<uint64_t, clock::time_point>& p,
                                            uint64_t b) { return p.first < b; });
        if (at == timeline_.end())
            return std::nullopt;
        return at->second;
    }

    httplib::Server server_;
    std::optional<httplib_serving> serving_;  // started once the route is set
    mutable std::mutex mutex_;
    uint64_t total_ = 0;
    std::map<std::string, uint64_t> by_peer_;
    std::vector<std::pair<uint64_t, clock::time_point>> timeline_;  // (total, when), ascending
};
