// upload_cycle_stage: one end-to-end stage for the upload cycle tests: a scratch database with
// the test's channels, the local cloud knowing the account and every channel's device keys,
// and a private copy of the daemon pointed at both, with a short report pause. Its options
// choose the database server (the build's shared one or a test's own), add to the daemon's
// environment, may point it at other servers and may hold the start back until files are in
// place. Its daemon uploads a file as soon as nobody writes it (QUIET_SECONDS 0) unless a test
// asks for a quiet time. Helpers write segment
// files the way a recorder does and wait for what the daemon and the cloud did; the invariant
// checks verify that every file that left the directory is in the store byte for byte and that
// no secret key, token or signature reached the daemon's output or log file. The fault and
// soak tests' reliability_stage builds on it. Test-only; use from the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/vbase64.h"
#include "common/wait_divisor.h"
#include "tests/support/count_of.h"
#include "tests/support/daemon_process.h"
#include "tests/support/localcloud_process.h"
#include "tests/support/poll_until.h"
#include "tests/support/read_whole.h"
#include "tests/support/test_database.h"

namespace upload_cycle_e2e {

using namespace std::chrono_literals;

// Generous: sanitizer builds on a busy two-core machine, plus one 10-second refresh.
constexpr auto kWait = 30s;

// The daemon's environment entry that divides its fixed waits (the exchange time-out of 10 s
// and its grace of 5 s, the registry refresh of 10 s; common/wait_divisor.h) by divisor, for
// a test that has to wait such a wait out whole; its checks stay as they are.
inline std::pair<std::string, std::string> divided_waits(int divisor) {
    return {kWaitDivisorEnv, std::to_string(divisor)};
}
constexpr int64_t T0 = 1700000000000;
constexpr const char* kAppId = "e2eapp0000001";
constexpr const char* kBucket = "e2ebucket";
constexpr const char* kAccountAk = "e2e-account-access-key-0123456789abcdef01";
constexpr const char* kAccountSk = "e2e-account-secret-key-ZYXWVUTSRQPONMLKJI9";

struct stage_channel {
    std::string code;    // DEVICE_INDEX_CODE
    std::string number;  // NUMBER (an integer column)
    std::string channel_index;
    std::optional<std::string> sub_rtsp = std::string("rtsp://127.0.0.1/sub");
    bool in_table = true;  // false: only the cloud knows its device keys (added later)

    std::string device_key() const { return code + number; }
    std::string access_key() const { return "dak-" + device_key() + "-0123456789abcdefghij"; }
    std::string secret_key() const { return "dsk-" + device_key() + "-SECRETsecretSECRET42"; }
    channel_row row() const {
        return {code, number, access_key(), secret_key(), channel_index, sub_rtsp};
    }
};

// "start_end_key.ts"
inline std::string segment(int64_t start, int64_t end, const std::string& device_key) {
    return std::to_string(start) + "_" + std::to_string(end) + "_" + device_key + ".ts";
}

inline std::string session_id(int64_t start) {
    return vbase64::getSessionId(start);
}

inline std::string object_key(const stage_channel& c, int64_t start, int64_t end,
                              int64_t session_start) {
    return std::string("corvane/v1/") + kAppId + "-" + vbase64::getSessionId(c.channel_index) +
           "/ts/" + std::to_string(start) + "-" + std::to_string(end) + "-" +
           session_id(session_start) + ".ts";
}

// True when path itself (a link is not followed) is an entry of that kind, e.g. S_IFDIR.
inline bool is_kind(const std::string& path, mode_t kind) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// Polls cond until it holds, by default for as long as the stage's own waits.
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds timeout = kWait) {
    return poll_until(cond, timeout);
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

// What start_daemon() waits for before it returns.
enum class Ready {
    kFirstPass,       // the first pass over the directory has begun
    kSignalHandlers,  // SIGINT and SIGHUP are caught (no database or cloud needed yet)
};

struct stage_options {
    std::vector<stage_channel> channels;
    mariadb_test_server* server = nullptr;  // nullptr: the shared server of the build
    daemon_process::Env env;                // added to the daemon's environment
    bool start = true;                      // false: call start_daemon() after placing files
    Ready ready = Ready::kFirstPass;
    int quiet_seconds = 0;                   // the daemon's UPLOAD QUIET_SECONDS
    std::string upload_url, device_api_url;  // empty: the local cloud's own
    // CLOUD RETRY_MAX_SECONDS: short, so that retries after injected faults come soon.
    int retry_max_seconds = 2;
    std::string tls_cert, tls_key;  // both set: the local cloud speaks https
    std::string fault_upload;       // the local cloud's upload fault from its start
    std::string cloud_settings;     // more lines for the daemon's [CLOUD] section
    std::string upload_settings;    // more lines for the daemon's [UPLOAD] section
    std::string bucket = kBucket;   // the daemon's STORAGE BUCKET; the local cloud's is kBucket
};

class upload_cycle_stage {
  public:
    explicit upload_cycle_stage(std::vector<stage_channel> channels)
        : upload_cycle_stage(options_for(std::move(channels))) {}
    explicit upload_cycle_stage(stage_options options)
        : channels_(std::move(options.channels)),
          server_(options.server ? *options.server : mariadb_test_server::shared()),
          env_(std::move(options.env)),
          ready_(options.ready) {
        db_ = std::make_unique<scratch_database>(server_);
        std::vector<channel_row> rows;
        local_cloud_options cloud;
        cloud.bucket = kBucket;
        cloud.accounts = {{kAccountAk, kAccountSk}};
        cloud.tls_cert = options.tls_cert;
        cloud.tls_key = options.tls_key;
        cloud.fault_upload = options.fault_upload;
        for (const stage_channel& c : channels_) {
            if (c.in_table) {
                rows.push_back(c.row());
            }
            cloud.devices.emplace_back(c.access_key(), c.secret_key());
        }
        EXPECT_TRUE(db_->insert_channels(rows));
        cloud_ = std::make_unique<local_cloud_process>(cloud);
        daemon_ = std::make_unique<daemon_process>();
        const test_database_coordinates& db = server_.coordinates();
        const std::string upload_url =
            options.upload_url.empty() ? cloud_->upload_url() : options.upload_url;
        const std::string device_api_url =
            options.device_api_url.empty() ? cloud_->device_api_url() : options.device_api_url;
        daemon_->write_file(
            "configstorage.ini",
            std::string("[STORAGE]\nBUCKET=") + options.bucket + "\nAK=" + kAccountAk +
                "\nSK=" + kAccountSk + "\n[DATAMATCH]\nNAME=lo\n[APP]\nAPPID=" + kAppId +
                "\n[MYSQL]\nUSERNAME=" + db.user + "\nPASSWD=" + db.password +
                "\nDATABASE=" + db_->name() + "\n[CLOUD]\nUPLOAD_URL=" + upload_url +
                "\nDEVICE_API_URL=" + device_api_url + "\nRETRY_MAX_SECONDS=" +
                std::to_string(options.retry_max_seconds) + "\n" + options.cloud_settings +
                "[UPLOAD]\nQUIET_SECONDS=" + std::to_string(options.quiet_seconds) + "\n" +
                options.upload_settings);
        if (options.start) {
            start_daemon();
        }
    }

    ~upload_cycle_stage() {
        if (daemon_->running()) {
            daemon_->send_signal(SIGKILL);
            daemon_->wait_exit(10s);
        }
    }

    upload_cycle_stage(const upload_cycle_stage&) = delete;
    upload_cycle_stage& operator=(const upload_cycle_stage&) = delete;

    // Starts the daemon and, unless told not to (it may be about to die), waits until it is
    // ready as the options say.
    void start_daemon(bool wait = true) {
        daemon_process::Env env = {{"MYSQL_TCP_PORT", std::to_string(server_.coordinates().port)},
                                   {"SEGUP_REPORT_PAUSE_US", "20000"}};
        env.insert(env.end(), env_.begin(), env_.end());
        daemon_->start(env);
        if (!wait) {
            return;
        }
        if (ready_ == Ready::kFirstPass) {
            EXPECT_TRUE(daemon_->wait_for_output("up_ts_file_thread .. \n", kWait))
                << daemon_->output();
        } else {
            EXPECT_TRUE(daemon_->wait_until_ready(kWait)) << daemon_->output();
        }
    }

    // The environment added at the next start_daemon(), in place of the options' one.
    void set_env(daemon_process::Env env) { env_ = std::move(env); }

    daemon_process& daemon() const { return *daemon_; }
    local_cloud_process& cloud() const { return *cloud_; }
    scratch_database& db() const { return *db_; }
    mariadb_test_server& server() const { return server_; }
    std::string output() const { return daemon_->output(); }
    const stage_channel& channel(const std::string& device_key) const {
        for (const stage_channel& c : channels_) {
            if (c.device_key() == device_key) {
                return c;
            }
        }
        throw std::runtime_error("no channel " + device_key);
    }

    // Writes a finished segment as a recorder does: under a hidden name first (passed over by
    // the daemon), then renamed into place. Its bytes are kept for the end checks.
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

    bool present(const std::string& name) const {
        return access(daemon_->file(name).c_str(), F_OK) == 0;
    }
    // True once none of the files is left in the directory.
    bool wait_gone(const std::vector<std::string>& names,
                   std::chrono::milliseconds timeout = kWait) const {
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
    bool wait_output(const std::string& text, std::chrono::milliseconds timeout = kWait) {
        return daemon_->wait_for_output(text, timeout);
    }
    // True once the daemon has begun n more passes over the directory than it had when called.
    bool wait_passes(size_t n) const {
        const std::string pass = "up_ts_file_thread .. \n";
        const size_t before = count_of(output(), pass);
        return eventually([&] { return count_of(output(), pass) >= before + n; });
    }
    // Has the device API refuse every report with status, writes the segment and waits until
    // its report is given up (the error line) and parked. Answers what the daemon printed from
    // the write up to the error line; nullopt, after a test failure, when a line never came.
    std::optional<std::string> refuse_reports_until_parked(const std::string& name, int status) {
        const size_t from = output().size();
        EXPECT_TRUE(cloud_->control("report status=" + std::to_string(status) + ",always"));
        write(name);
        const std::string error_line = "<<<<<<<<<<<<<<<<< up_ts_info record error " + name + " \n";
        if (!wait_output(error_line)) {
            ADD_FAILURE() << "the report of " << name << " was never given up";
            return std::nullopt;
        }
        const std::string out = output();
        const size_t at = out.find(error_line, from);
        std::string during = out.substr(from, at - from);
        if (!wait_output("report of " + name + " parked")) {
            ADD_FAILURE() << "the report of " << name << " was never parked";
            return std::nullopt;
        }
        return during;
    }
    // True once the device API has accepted n reports in all.
    bool wait_reports(size_t n) {
        return eventually([&] {
            size_t accepted = 0;
            for (const local_cloud_record& r : cloud_->records("report")) {
                accepted += r.outcome == "recorded" ? 1 : 0;
            }
            return accepted >= n;
        });
    }

    // Reports the cloud recorded (accepted) for one channel, in arrival order.
    std::vector<local_cloud_record> reports_of(const std::string& device_key) const {
        std::vector<local_cloud_record> out;
        for (local_cloud_record& r : cloud_->records("report")) {
            if (r.outcome == "recorded" && r.access_key == channel(device_key).access_key()) {
                out.push_back(std::move(r));
            }
        }
        return out;
    }
    // The stored upload under key, if any.
    std::optional<local_cloud_record> stored(const std::string& key) const {
        for (local_cloud_record& r : cloud_->records("upload")) {
            if (r.outcome == "stored" && r.key == key) {
                return r;
            }
        }
        return std::nullopt;
    }

    // Every file written that has left the directory was answered 200 by the store and lies
    // there with the same bytes; every file still present is unchanged.
    void expect_no_file_lost() const {
        const std::vector<local_cloud_record> uploads = cloud_->records("upload");
        for (const auto& [name, content] : written_) {
            const std::optional<std::string> now = read_whole(daemon_->file(name));
            if (now) {
                EXPECT_EQ(*now, content) << name << " changed in place";
                continue;
            }
            const std::string times = times_of(name);
            bool found = false;
            for (const local_cloud_record& r : uploads) {
                if (r.outcome == "stored" && r.status == 200 &&
                    r.key.find(times) != std::string::npos &&
                    read_whole(cloud_->object_path(r.key)) == content) {
                    found = true;
                }
            }
            EXPECT_TRUE(found) << name << " left the directory without a 200 for its bytes";
        }
    }

    // Neither standard output nor the log file holds a secret key, the database password, an
    // upload token or a report token (access key, ":", 28-character signature).
    void expect_no_secret_shown() const {
        for (const std::string& text : shown_texts()) {
            EXPECT_EQ(text.find(kAccountSk), std::string::npos);
            EXPECT_EQ(text.find(server_.coordinates().password), std::string::npos);
            std::vector<std::string> access_keys = {kAccountAk};
            for (const stage_channel& c : channels_) {
                EXPECT_EQ(text.find(c.secret_key()), std::string::npos) << c.device_key();
                access_keys.push_back(c.access_key());
            }
            for (const std::string& ak : access_keys) {
                const std::regex token(ak + ":[A-Za-z0-9+/=_-]{20,}");
                EXPECT_FALSE(std::regex_search(text, token)) << "a token of " << ak;
            }
        }
    }

  protected:
    // What the daemon showed: its standard output and its log file.
    std::vector<std::string> shown_texts() const {
        return {daemon_->output(), read_whole(daemon_->exe_path() + ".log").value_or("")};
    }

    std::vector<stage_channel> channels_;
    std::map<std::string, std::string> written_;  // name -> bytes, of every file written

  private:
    static stage_options options_for(std::vector<stage_channel> channels) {
        stage_options options;
        options.channels = std::move(channels);
        return options;
    }

    mariadb_test_server& server_;
    daemon_process::Env env_;
    Ready ready_;
    std::unique_ptr<scratch_database> db_;
    std::unique_ptr<local_cloud_process> cloud_;
    std::unique_ptr<daemon_process> daemon_;
    int writes_ = 0;
};

// Runs the invariant checks after every test that made a stage.
class UploadCycleTest : public ::testing::Test {
  protected:
    upload_cycle_stage& stage(std::vector<stage_channel> channels) {
        stage_ = std::make_unique<upload_cycle_stage>(std::move(channels));
        return *stage_;
    }
    upload_cycle_stage& stage(stage_options options) {
        stage_ = std::make_unique<upload_cycle_stage>(std::move(options));
        return *stage_;
    }
    void TearDown() override {
        if (stage_) {
            stage_->expect_no_file_lost();
            stage_->expect_no_secret_shown();
            if (HasFailure()) {
                std::cerr << "--- daemon output\n"
                          << stage_->output() << "--- local cloud output\n"
                          << stage_->cloud().output();
            }
        }
    }
    std::unique_ptr<upload_cycle_stage> stage_;
};

}  // namespace upload_cycle_e2e
