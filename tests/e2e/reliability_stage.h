// reliability_stage: the end-to-end stage of the fault and soak tests. It is the upload cycle's
// stage (a private copy of the daemon against a scratch database and the local cloud, where
// the database may be a private server the test stops and starts, the daemon may get extra
// environment, and files may be placed before it starts) with the checks these tests share
// added: every segment that left the directory was stored exactly once and byte for byte, no
// credential or report signature reached the output or the log, and the daemon's descriptors,
// threads and memory as read from /proc. Test-only; use from the test's thread.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/devicecloud/device_signature_reference.h"
#include "tests/e2e/upload_cycle_stage.h"
#include "tests/support/build_kind.h"

namespace reliability_e2e {

using namespace std::chrono_literals;
using upload_cycle_e2e::divided_waits;
using upload_cycle_e2e::eventually;
using upload_cycle_e2e::is_kind;
using upload_cycle_e2e::kAccountAk;
using upload_cycle_e2e::kAccountSk;
using upload_cycle_e2e::kAppId;
using upload_cycle_e2e::kBucket;
using upload_cycle_e2e::kWait;
using upload_cycle_e2e::lines_with;
using upload_cycle_e2e::object_key;
using upload_cycle_e2e::Ready;
using upload_cycle_e2e::segment;
using upload_cycle_e2e::session_id;
using upload_cycle_e2e::stage_channel;
using upload_cycle_e2e::stage_options;
using upload_cycle_e2e::T0;
using upload_cycle_e2e::times_of;
using upload_cycle_e2e::ts_payload;
using upload_cycle_e2e::upload_cycle_stage;

constexpr int64_t kMin = 60000;

// The daemon's environment for tests that measure its memory. AddressSanitizer keeps freed
// memory in a quarantine of up to 256 MiB before reusing it; a small one lets the resident
// size show what the daemon itself holds.
inline daemon_process::Env memory_measuring_env() {
    if (!kAddressSanitizer) {
        return {};
    }
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string before = options && *options ? std::string(options) + ":" : "";
    return {{"ASAN_OPTIONS", before + "quarantine_size_mb=1:thread_local_quarantine_size_kb=64"}};
}

// What /proc says about a running process.
// After the first uploads each transfer thread keeps one connection open to the object store
// and each report thread one to the device API, each in a libcurl handle with its socket and a
// wake-up socket pair.
constexpr int kKeptConnectionFds = 3;
// The report journal stays open for appending from the first stored segment on.
constexpr int kJournalFds = 1;
// The directory's events: the inotify descriptor and the eventfd that ends their wait.
constexpr int kEventFds = 2;
// The daemon's default TRANSFERS: its transfer threads start at the first tick and stay for
// the daemon's life, beside the thread that reads the directory's events.
constexpr int kDefaultTransfers = 4;
constexpr int kCycleThreads = kDefaultTransfers + 1;
// The most threads and descriptors the upload cycle may add once it ran with report threads
// for `channels` channels (at most one report thread each, kept for later reports).
constexpr int cycle_threads(int channels) {
    return kCycleThreads + channels;
}
constexpr int cycle_fds(int channels) {
    return kJournalFds + kEventFds + (kDefaultTransfers + channels) * kKeptConnectionFds;
}

struct process_usage {
    int fds = -1;
    int threads = -1;
    int64_t rss_kib = -1;
    int64_t hwm_kib = -1;  // peak resident set
};

inline process_usage usage_of(pid_t pid) {
    process_usage u;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        const auto field = [&](const char* name) -> std::optional<int64_t> {
            const std::string prefix = std::string(name) + ":";
            if (line.compare(0, prefix.size(), prefix) != 0) {
                return std::nullopt;
            }
            return std::stoll(line.substr(prefix.size()));
        };
        if (auto threads = field("Threads")) {
            u.threads = static_cast<int>(*threads);
        } else if (auto rss = field("VmRSS")) {
            u.rss_kib = *rss;
        } else if (auto hwm = field("VmHWM")) {
            u.hwm_kib = *hwm;
        }
    }
    if (DIR* d = opendir((base + "/fd").c_str())) {
        u.fds = 0;
        while (const dirent* e = readdir(d)) {
            u.fds += e->d_name[0] == '.' ? 0 : 1;
        }
        closedir(d);
    }
    return u;
}

inline std::ostream& operator<<(std::ostream& os, const process_usage& u) {
    return os << "fds " << u.fds << ", threads " << u.threads << ", rss " << u.rss_kib
              << " KiB, hwm " << u.hwm_kib << " KiB";
}

class reliability_stage : public upload_cycle_stage {
  public:
    explicit reliability_stage(stage_options options) : upload_cycle_stage(std::move(options)) {}

    process_usage usage() const { return usage_of(daemon().pid()); }

    // The test itself took the file away (or replaced it): no longer the daemon's to keep.
    void forget(const std::string& name) { written_.erase(name); }

    // Stored uploads whose key names this segment's times.
    std::vector<local_cloud_record> stored_of(const std::vector<local_cloud_record>& uploads,
                                              const std::string& name) const {
        // The channel's part of the key too, when the name's device key is a known channel.
        std::string wanted = times_of(name);
        const size_t p2 = name.find('_', name.find('_') + 1);
        const std::string device_key = name.substr(p2 + 1, name.find('.') - p2 - 1);
        for (const stage_channel& c : channels_) {
            if (c.device_key() == device_key) {
                wanted = std::string("corvane/v1/") + kAppId + "-" +
                         vbase64::getSessionId(c.channel_index) + wanted;
            }
        }
        std::vector<local_cloud_record> out;
        for (const local_cloud_record& r : uploads) {
            if (r.outcome == "stored" && r.key.find(wanted) != std::string::npos) {
                out.push_back(r);
            }
        }
        return out;
    }

    // Every segment written is either still in the directory with its bytes and not stored,
    // or gone and stored exactly once with its bytes. Answers how many were stored.
    size_t expect_each_segment_kept_or_stored_once() const {
        const std::vector<local_cloud_record> uploads = cloud().records("upload");
        size_t stored = 0;
        for (const auto& [name, content] : written_) {
            const std::vector<local_cloud_record> copies = stored_of(uploads, name);
            if (const std::optional<std::string> now = read_whole(daemon().file(name))) {
                EXPECT_EQ(*now, content) << name << " changed in place";
                EXPECT_TRUE(copies.empty()) << name << " stored but left in place";
                continue;
            }
            ++stored;
            EXPECT_EQ(copies.size(), 1u)
                << name << " left the directory, stored " << copies.size() << " times";
            if (!copies.empty()) {
                EXPECT_EQ(read_whole(cloud().object_path(copies.front().key)), content)
                    << name << " stored with other bytes";
            }
        }
        return stored;
    }

    // Stops the daemon the way an operator does (SIGINT) and expects a clean exit: status 0,
    // and no sanitizer report (a leak shows only at exit) anywhere in its output. Once only;
    // the end checks call it unless the test did.
    void expect_clean_stop() {
        if (stopped_) {
            return;
        }
        stopped_ = true;
        if (!daemon().running()) {
            ADD_FAILURE() << "the daemon had already ended";
            return;
        }
        ASSERT_TRUE(daemon().send_signal(SIGINT));
        EXPECT_TRUE(exited_with(daemon().wait_exit(30s), 0)) << "no clean exit after SIGINT";
        const std::string out = daemon().output();
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
            EXPECT_EQ(out.find(report), std::string::npos) << report;
        }
    }

    // What the upload cycle's check looks for, and besides neither the signing scheme's name
    // nor the signature of any accepted report.
    void expect_no_secret_shown() const {
        upload_cycle_stage::expect_no_secret_shown();
        const std::vector<std::string> signatures = report_signatures();
        for (const std::string& text : shown_texts()) {
            EXPECT_EQ(text.find("VorlaCorvaneDevice"), std::string::npos);
            for (const std::string& signature : signatures) {
                EXPECT_EQ(text.find(signature), std::string::npos) << "a report signature";
            }
        }
    }

    // The signatures of the reports the device API accepted, rebuilt from what it received.
    std::vector<std::string> report_signatures() const {
        std::vector<std::string> out;
        const std::regex host("\"host\":\"([^\"]*)\"");
        for (const local_cloud_record& r : cloud().records("report")) {
            std::smatch m;
            if (r.outcome != "recorded" || !std::regex_search(r.json, m, host)) {
                continue;
            }
            for (const stage_channel& c : channels_) {
                if (c.access_key() == r.access_key) {
                    out.push_back(ReferenceSignature(
                        c.secret_key(), "POST /v1/device/segments\nHost: " + m[1].str() +
                                            "\nContent-Type: application/json\n\n" + r.body));
                }
            }
        }
        return out;
    }

    // The ends of the daemon's and the local cloud's output, for a failed test.
    void show_outputs() const {
        const std::string out = output();
        std::cerr << "--- daemon output (last 20000 bytes)\n"
                  << out.substr(out.size() > 20000 ? out.size() - 20000 : 0)
                  << "--- local cloud output (last 8000 bytes)\n";
        const std::string said = cloud().output();
        std::cerr << said.substr(said.size() > 8000 ? said.size() - 8000 : 0);
    }

    // Starts the daemon again after expect_clean_stop(), in the same directory (its journal
    // and files stay); the end checks will stop it once more. The start empties the output
    // file, so what the first run showed is checked for secrets here, while it is still there.
    void restart_daemon() {
        expect_no_secret_shown();
        stopped_ = false;
        start_daemon();
    }

  private:
    bool stopped_ = false;
};

// Runs the shared end checks on every stage a test made, and shows the output on failure.
class ReliabilityTest : public ::testing::Test {
  protected:
    // A database server of this test's own, which it may stop and start; it outlives the
    // test's stages. nullptr, after a gtest failure, when it cannot start.
    mariadb_test_server* private_server() {
        if (!private_server_) {
            private_dir_ = std::make_unique<temp_dir>();
            private_server_ = mariadb_test_server::start_private(private_dir_->path());
        }
        return private_server_.get();
    }
    reliability_stage& stage(std::vector<stage_channel> channels,
                             mariadb_test_server* server = nullptr, daemon_process::Env env = {},
                             bool start = true) {
        stage_options options;
        options.channels = std::move(channels);
        options.server = server;
        options.env = std::move(env);
        options.start = start;
        options.ready = Ready::kSignalHandlers;
        return stage(std::move(options));
    }
    reliability_stage& stage(stage_options options) {
        stages_.push_back(std::make_unique<reliability_stage>(std::move(options)));
        return *stages_.back();
    }
    void TearDown() override {
        for (const std::unique_ptr<reliability_stage>& s : stages_) {
            s->expect_clean_stop();
            s->expect_each_segment_kept_or_stored_once();
            s->expect_no_secret_shown();
            if (HasFailure()) {
                s->show_outputs();
            }
        }
    }
    // Declared first so they go last: the stages' scratch databases live on the server.
    std::unique_ptr<temp_dir> private_dir_;
    std::unique_ptr<mariadb_test_server> private_server_;
    std::vector<std::unique_ptr<reliability_stage>> stages_;
};

}  // namespace reliability_e2e
