// ReliabilityStage: the end-to-end stage of the fault and soak tests. Like the upload cycle's
// stage (whose helpers it reuses) it runs a private copy of the daemon against a scratch
// database and the local cloud, but the database may be a private server the test stops and
// starts, the daemon may get extra environment, and files may be placed before it starts. It
// adds the checks these tests share: every segment that left the directory was stored exactly
// once and byte for byte, no credential reached the output or the log, and the daemon's
// descriptors, threads and memory as read from /proc. Test-only; use from the test's thread.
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

namespace reliability_e2e {

using namespace std::chrono_literals;
using upload_cycle_e2e::Channel;
using upload_cycle_e2e::count_of;
using upload_cycle_e2e::eventually;
using upload_cycle_e2e::kAccountAk;
using upload_cycle_e2e::kAccountSk;
using upload_cycle_e2e::kAppId;
using upload_cycle_e2e::kBucket;
using upload_cycle_e2e::object_key;
using upload_cycle_e2e::read_whole;
using upload_cycle_e2e::segment;
using upload_cycle_e2e::session_id;
using upload_cycle_e2e::T0;

constexpr int64_t kMin = 60000;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The daemon's environment for tests that measure its memory. AddressSanitizer keeps freed
// memory in a quarantine of up to 256 MiB before reusing it; a small one lets the resident
// size show what the daemon itself holds.
inline DaemonProcess::Env memory_measuring_env() {
    if (!kAddressSanitizer) {
        return {};
    }
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string before = options && *options ? std::string(options) + ":" : "";
    return {{"ASAN_OPTIONS", before + "quarantine_size_mb=1:thread_local_quarantine_size_kb=64"}};
}

// What /proc says about a running process.
struct ProcessUsage {
    int fds = -1;
    int threads = -1;
    int64_t rss_kib = -1;
    int64_t hwm_kib = -1;  // peak resident set
};

inline ProcessUsage usage_of(pid_t pid) {
    ProcessUsage u;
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
        if (auto v = field("Threads")) {
            u.threads = static_cast<int>(*v);
        } else if (auto v = field("VmRSS")) {
            u.rss_kib = *v;
        } else if (auto v = field("VmHWM")) {
            u.hwm_kib = *v;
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

inline std::ostream& operator<<(std::ostream& os, const ProcessUsage& u) {
    return os << "fds " << u.fds << ", threads " << u.threads << ", rss " << u.rss_kib
              << " KiB, hwm " << u.hwm_kib << " KiB";
}

// A segment's payload: MPEG-TS packets whose bytes name the file, size bytes in all (rounded
// up to whole packets), so every file's bytes are its own.
inline std::string ts_payload(const std::string& name, size_t size = 8 * 188) {
    std::string content;
    for (size_t i = 0; content.size() < size; ++i) {
        std::string packet(188, '\xff');
        packet[0] = '\x47';
        packet[1] = '\x01';
        packet[2] = '\x00';
        packet[3] = static_cast<char>(0x10 | (i & 15));
        const std::string tag = name + "#" + std::to_string(i);
        packet.replace(4, tag.size() < 180 ? tag.size() : 180, tag, 0, 180);
        content += packet;
    }
    return content;
}

// "/ts/<start>-<end>-": the part of an object key that names one segment's times.
inline std::string times_of(const std::string& name) {
    const size_t p1 = name.find('_');
    const size_t p2 = name.find('_', p1 + 1);
    return "/ts/" + name.substr(0, p1) + "-" + name.substr(p1 + 1, p2 - p1 - 1) + "-";
}

// Lines of text that contain what.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& what) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            nl = text.size();
        }
        std::string line = text.substr(pos, nl - pos);
        if (line.find(what) != std::string::npos) {
            out.push_back(std::move(line));
        }
        pos = nl + 1;
    }
    return out;
}

struct StageOptions {
    std::vector<Channel> channels;
    MariadbTestServer* server = nullptr;  // nullptr: the shared server of the build
    DaemonProcess::Env env;               // added to the daemon's environment
    bool start = true;                    // false: call start_daemon() after placing files
};

class ReliabilityStage {
  public:
    explicit ReliabilityStage(StageOptions options)
        : channels_(std::move(options.channels)),
          server_(options.server ? *options.server : MariadbTestServer::shared()),
          env_(std::move(options.env)) {
        db_ = std::make_unique<ScratchDatabase>(server_);
        std::vector<ChannelRow> rows;
        LocalCloudOptions cloud;
        cloud.bucket = kBucket;
        cloud.accounts = {{kAccountAk, kAccountSk}};
        for (const Channel& c : channels_) {
            if (c.in_table) {
                rows.push_back(c.row());
            }
            cloud.devices.emplace_back(c.access_key(), c.secret_key());
        }
        if (!rows.empty()) {
            EXPECT_TRUE(db_->insert_channels(rows));
        }
        cloud_ = std::make_unique<LocalCloudProcess>(cloud);
        daemon_ = std::make_unique<DaemonProcess>();
        const TestDatabaseCoordinates& db = server_.coordinates();
        daemon_->write_file(
            "configstorage.ini",
            std::string("[STORAGE]\nBUCKET=") + kBucket + "\nAK=" + kAccountAk +
                "\nSK=" + kAccountSk + "\n[DATAMATCH]\nNAME=lo\n[APP]\nAPPID=" + kAppId +
                "\n[MYSQL]\nUSERNAME=" + db.user + "\nPASSWD=" + db.password +
                "\nDATABASE=" + db_->name() + "\n[CLOUD]\nUPLOAD_URL=" + cloud_->upload_url() +
                "\nDEVICE_API_URL=" + cloud_->device_api_url() + "\n");
        if (options.start) {
            start_daemon();
        }
    }

    ~ReliabilityStage() {
        if (daemon_->running()) {
            daemon_->send_signal(SIGKILL);
            daemon_->wait_exit(10s);
        }
    }

    void start_daemon() {
        DaemonProcess::Env env = {{"MYSQL_TCP_PORT", std::to_string(server_.coordinates().port)},
                                  {"SEGUP_REPORT_PAUSE_US", "20000"}};
        env.insert(env.end(), env_.begin(), env_.end());
        daemon_->start(env);
        EXPECT_TRUE(daemon_->wait_until_ready(upload_cycle_e2e::kWait)) << daemon_->output();
    }

    DaemonProcess& daemon() { return *daemon_; }
    LocalCloudProcess& cloud() { return *cloud_; }
    ScratchDatabase& db() { return *db_; }
    MariadbTestServer& server() { return server_; }
    std::string output() const { return daemon_->output(); }
    ProcessUsage usage() const { return usage_of(daemon_->pid()); }
    const Channel& channel(const std::string& device_key) const {
        for (const Channel& c : channels_) {
            if (c.device_key() == device_key) {
                return c;
            }
        }
        throw std::runtime_error("no channel " + device_key);
    }

    // Writes a finished segment as a recorder does (a hidden name, then a rename) and keeps
    // its bytes for the end checks.
    void write(const std::string& name, size_t size = 8 * 188) {
        write_bytes(name, ts_payload(name, size));
    }
    void write_bytes(const std::string& name, const std::string& content) {
        // A short hidden name, so names of the longest length can be written too.
        const std::string hidden = ".rec-" + std::to_string(++writes_);
        daemon_->write_file(hidden, content);
        ASSERT_EQ(std::rename(daemon_->file(hidden).c_str(), daemon_->file(name).c_str()), 0);
        written_[name] = content;
    }
    // A file the test placed itself, kept for the end checks.
    void adopt(const std::string& name, std::string content) {
        written_[name] = std::move(content);
    }
    // The test itself took the file away (or replaced it): no longer the daemon's to keep.
    void forget(const std::string& name) { written_.erase(name); }

    bool present(const std::string& name) const {
        return access(daemon_->file(name).c_str(), F_OK) == 0;
    }
    bool wait_gone(const std::vector<std::string>& names,
                   std::chrono::milliseconds timeout = upload_cycle_e2e::kWait) const {
        return eventually(
            [&] {
                for (const std::string& n : names) {
                    if (present(n)) {
                        return false;
                    }
                }
                return true;
            },
            timeout);
    }
    bool wait_output(const std::string& text,
                     std::chrono::milliseconds timeout = upload_cycle_e2e::kWait) {
        return daemon_->wait_for_output(text, timeout);
    }

    // Stored uploads whose key names this segment's times.
    std::vector<LocalCloudRecord> stored_of(const std::vector<LocalCloudRecord>& uploads,
                                            const std::string& name) const {
        // The channel's part of the key too, when the name's device key is a known channel.
        std::string wanted = times_of(name);
        const size_t p2 = name.find('_', name.find('_') + 1);
        const std::string device_key = name.substr(p2 + 1, name.find('.') - p2 - 1);
        for (const Channel& c : channels_) {
            if (c.device_key() == device_key) {
                wanted = std::string("corvane/v1/") + kAppId + "-" +
                         vbase64::getSessionId(c.channel_index) + wanted;
            }
        }
        std::vector<LocalCloudRecord> out;
        for (const LocalCloudRecord& r : uploads) {
            if (r.outcome == "stored" && r.key.find(wanted) != std::string::npos) {
                out.push_back(r);
            }
        }
        return out;
    }
    // Accepted reports of one channel, in arrival order.
    std::vector<LocalCloudRecord> reports_of(const std::string& device_key) const {
        std::vector<LocalCloudRecord> out;
        for (LocalCloudRecord& r : cloud_->records("report")) {
            if (r.outcome == "recorded" && r.access_key == channel(device_key).access_key()) {
                out.push_back(std::move(r));
            }
        }
        return out;
    }

    // Every segment written is either still in the directory with its bytes and not stored,
    // or gone and stored exactly once with its bytes. Answers how many were stored.
    size_t expect_each_segment_kept_or_stored_once() const {
        const std::vector<LocalCloudRecord> uploads = cloud_->records("upload");
        size_t stored = 0;
        for (const auto& [name, content] : written_) {
            const std::vector<LocalCloudRecord> copies = stored_of(uploads, name);
            if (const std::optional<std::string> now = read_whole(daemon_->file(name))) {
                EXPECT_EQ(*now, content) << name << " changed in place";
                EXPECT_TRUE(copies.empty()) << name << " stored but left in place";
                continue;
            }
            ++stored;
            EXPECT_EQ(copies.size(), 1u)
                << name << " left the directory, stored " << copies.size() << " times";
            if (!copies.empty()) {
                EXPECT_EQ(read_whole(cloud_->object_path(copies.front().key)), content)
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
        if (!daemon_->running()) {
            ADD_FAILURE() << "the daemon had already ended";
            return;
        }
        ASSERT_TRUE(daemon_->send_signal(SIGINT));
        EXPECT_TRUE(exited_with(daemon_->wait_exit(30s), 0)) << "no clean exit after SIGINT";
        const std::string out = daemon_->output();
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
            EXPECT_EQ(out.find(report), std::string::npos) << report;
        }
    }

    // Neither standard output nor the log file holds a secret key, the database password, an
    // upload token or a report token (access key, ":", signature).
    void expect_no_secret_shown() const {
        const std::string log = read_whole(daemon_->exe_path() + ".log").value_or("");
        for (const std::string& text : {daemon_->output(), log}) {
            EXPECT_EQ(text.find(kAccountSk), std::string::npos);
            EXPECT_EQ(text.find(server_.coordinates().password), std::string::npos);
            EXPECT_EQ(text.find("VorlaCorvaneDevice"), std::string::npos);
            std::vector<std::string> access_keys = {kAccountAk};
            for (const Channel& c : channels_) {
                EXPECT_EQ(text.find(c.secret_key()), std::string::npos) << c.device_key();
                access_keys.push_back(c.access_key());
            }
            for (const std::string& ak : access_keys) {
                const std::regex token(ak + ":[A-Za-z0-9+/=_-]{20,}");
                EXPECT_FALSE(std::regex_search(text, token)) << "a token of " << ak;
            }
            for (const std::string& signature : report_signatures()) {
                EXPECT_EQ(text.find(signature), std::string::npos) << "a report signature";
            }
        }
    }

    // The signatures of the reports the device API accepted, rebuilt from what it received.
    std::vector<std::string> report_signatures() const {
        std::vector<std::string> out;
        const std::regex host("\"host\":\"([^\"]*)\"");
        for (const LocalCloudRecord& r : cloud_->records("report")) {
            std::smatch m;
            if (r.outcome != "recorded" || !std::regex_search(r.json, m, host)) {
                continue;
            }
            for (const Channel& c : channels_) {
                if (c.access_key() == r.access_key) {
                    out.push_back(ReferenceSignature(
                        c.secret_key(), "POST /v1/device/segments\nHost: " + m[1].str() +
                                            "\nContent-Type: application/json\n\n" + r.body));
                }
            }
        }
        return out;
    }

  private:
    std::vector<Channel> channels_;
    MariadbTestServer& server_;
    DaemonProcess::Env env_;
    std::unique_ptr<ScratchDatabase> db_;
    std::unique_ptr<LocalCloudProcess> cloud_;
    std::unique_ptr<DaemonProcess> daemon_;
    std::map<std::string, std::string> written_;
    int writes_ = 0;
    bool stopped_ = false;
};

// Runs the shared end checks on every stage a test made, and shows the output on failure.
class ReliabilityTest : public ::testing::Test {
  protected:
    // A database server of this test's own, which it may stop and start; it outlives the
    // test's stages. nullptr, after a gtest failure, when it cannot start.
    MariadbTestServer* private_server() {
        if (!private_server_) {
            private_dir_ = std::make_unique<TempDir>();
            private_server_ = MariadbTestServer::start_private(private_dir_->path());
        }
        return private_server_.get();
    }
    ReliabilityStage& stage(std::vector<Channel> channels, MariadbTestServer* server = nullptr,
                            DaemonProcess::Env env = {}, bool start = true) {
        StageOptions options;
        options.channels = std::move(channels);
        options.server = server;
        options.env = std::move(env);
        options.start = start;
        stages_.push_back(std::make_unique<ReliabilityStage>(std::move(options)));
        return *stages_.back();
    }
    void TearDown() override {
        for (const std::unique_ptr<ReliabilityStage>& s : stages_) {
            s->expect_clean_stop();
            s->expect_each_segment_kept_or_stored_once();
            s->expect_no_secret_shown();
            if (HasFailure()) {
                const std::string out = s->output();
                std::cerr << "--- daemon output (last 20000 bytes)\n"
                          << out.substr(out.size() > 20000 ? out.size() - 20000 : 0)
                          << "--- local cloud output (last 8000 bytes)\n";
                const std::string cloud = s->cloud().output();
                std::cerr << cloud.substr(cloud.size() > 8000 ? cloud.size() - 8000 : 0);
            }
        }
    }
    // Declared first so they go last: the stages' scratch databases live on the server.
    std::unique_ptr<TempDir> private_dir_;
    std::unique_ptr<MariadbTestServer> private_server_;
    std::vector<std::unique_ptr<ReliabilityStage>> stages_;
};

}  // namespace reliability_e2e
