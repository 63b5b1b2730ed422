// Starting, watching and stopping build/localcloud for a test, and reading its records file.
#include "tests/support/localcloud_process.h"
#include "tests/support/poll_until.h"
#include "tests/support/read_whole.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

// A reader for the flat JSON objects the tool writes: string and integer members, plus one
// nested object of strings ("meta"). Anything else ends the reading of that line.
class record_reader {
  public:
    explicit record_reader(const std::string& text) : text_(text) {}

    // Walks the line once with pos_ and picks the parser by the first character of each value. The
    // line {"service":"upload","status":200} sets service to upload and status to 200. Spaces
    // between tokens are not skipped, so a line containing them is rejected. On false the record
    // may be partly filled and must be dropped, as records() does.
    bool read(local_cloud_record* record) {
        record->json = text_;
        if (!expect('{'))
            return false;
        if (peek() == '}')
            return true;
        for (;;) {
            std::string name;
            if (!string(&name) || !expect(':'))
                return false;
            if (peek() == '"') {
                std::string value;
                if (!string(&value))
                    return false;
                assign_text(record, name, value);
            } else if (peek() == '{') {
                // Whatever its name, a nested object lands in meta, and it may hold only string
                // values.
                if (!object(&record->meta))
                    return false;
            } else {
                long long value = 0;
                if (!number(&value))
                    return false;
                if (name == "status") {
                    record->status = static_cast<int>(value);
                } else if (name == "size") {
                    record->size = value;
                } else if (name == "connection") {
                    record->connection = value;
                } else if (name == "time_ms") {
                    record->time_ms = value;
                } else if (name == "began_ms") {
                    record->began_ms = value;
                } else {
                    // An integer without a field of its own is kept under its name, so a new one
                    // in the tool's output can be tested without a change here.
                    record->numbers[name] = value;
                }
            }
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            return expect('}');
        }
    }

  private:
    // Text members with other names are dropped without failing the line, unlike unknown integers,
    // which are kept.
    static void assign_text(local_cloud_record* r, const std::string& name, const std::string& v) {
        if (name == "service")
            r->service = v;
        if (name == "outcome")
            r->outcome = v;
        if (name == "reason")
            r->reason = v;
        if (name == "fault")
            r->fault = v;
        if (name == "key")
            r->key = v;
        if (name == "sha256")
            r->sha256 = v;
        if (name == "access_key")
            r->access_key = v;
        if (name == "session")
            r->session = v;
        if (name == "body")
            r->body = v;
    }
    // Answers a null character at the end of the text, which matches none of the expected tokens,
    // so the callers need no bounds check of their own.
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    // Moves on only when the character matches; object() relies on this to try a token and then
    // carry on with another.
    bool expect(char c) {
        if (peek() != c)
            return false;
        ++pos_;
        return true;
    }
    // Reads an optional minus and decimal digits only. For 1.5 it stops at the point, and read()
    // then rejects the line because neither a comma nor a closing brace follows.
    bool number(long long* out) {
        size_t start = pos_;
        if (peek() == '-')
            ++pos_;
        while (peek() >= '0' && peek() <= '9')
            ++pos_;
        if (pos_ == start)
            return false;
        *out = std::strtoll(text_.substr(start, pos_ - start).c_str(), nullptr, 10);
        return true;
    }
    // Appends to out without clearing it, so callers pass an empty string.
    bool string(std::string* out) {
        if (!expect('"'))
            return false;
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"')
                return true;
            if (c != '\\') {
                *out += c;
                continue;
            }
            // If the backslash is the last character, pos_ moves past the end here, the loop stops
            // and the string counts as unfinished.
            char e = peek();
            ++pos_;
            switch (e) {
                case 'n':
                    *out += '\n';
                    break;
                case 'r':
                    *out += '\r';
                    break;
                case 't':
                    *out += '\t';
                    break;
                case 'u':
                    // The tool escapes only bytes below 0x20 this way.
                    *out +=
                        static_cast<char>(std::strtol(text_.substr(pos_, 4).c_str(), nullptr, 16));
                    pos_ += 4;
                    break;
                default:
                    *out += e;
            }
        }
        // The text ran out before the closing quote, as in a line only partly written.
        return false;
    }
    bool object(std::map<std::string, std::string>* out) {
        if (!expect('{'))
            return false;
        if (expect('}'))
            return true;
        for (;;) {
            std::string name, value;
            if (!string(&name) || !expect(':') || !string(&value))
                return false;
            (*out)[name] = value;
            if (expect(','))
                continue;
            return expect('}');
        }
    }

    // A reference, not a copy: the string given to the constructor must outlive the reader.
    const std::string& text_;
    size_t pos_ = 0;
};

// An override that is set but empty counts as unset.
std::string localcloud_binary() {
    const char* override_path = std::getenv("SEGUP_LOCALCLOUD_BIN");
    if (override_path && *override_path)
        return override_path;
    return std::string(SEGUP_BINARY_DIR) + "/localcloud";
}

}  // namespace

// The paths are fixed once here, so each later launch works on the same store, records and output.
// Port 0 asks for a free port; the number chosen comes back through the ports file.
local_cloud_process::local_cloud_process(const local_cloud_options& options)
    : options_(options), dir_(std::make_unique<temp_dir>()) {
    store_dir_ = dir_->file("store");
    records_path_ = dir_->file("records.jsonl");
    output_path_ = dir_->file("localcloud.out");
    launch(0, 0, options.fault_upload, options.fault_report);
}

void local_cloud_process::restart(const std::string& fault_upload,
                                  const std::string& fault_report) {
    // The old process must be gone before its ports can be bound again. stop() leaves the port
    // numbers in place for the next call.
    stop();
    launch(upload_port_, report_port_, fault_upload, fault_report);
}

// Writes the config, spawns the tool and waits until the ports file names both ports. The ports
// are taken by value because the members they come from are zeroed on the way. Each failure throws
// with pid_ at -1, so a later stop() does nothing.
void local_cloud_process::launch(int upload_port, int report_port, const std::string& fault_upload,
                                 const std::string& fault_report) {
    const local_cloud_options& options = options_;
    const std::string config_path = dir_->file("localcloud.ini");
    const std::string ports_path = dir_->file("ports");
    {
        // Created private before the secrets go in.
        int fd = open(config_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot create " + config_path);
        close(fd);
        // Reopening an existing file keeps its 0600 mode; a stream creating the file itself could
        // not ask for one.
        std::ofstream config(config_path, std::ios::trunc);
        config << "[localcloud]\nstore = " << store_dir_ << "\nbucket = " << options.bucket
               << "\nupload_port = " << upload_port << "\nreport_port = " << report_port
               << "\nrecords = " << records_path_ << "\nports_file = " << ports_path
               << "\nfault_upload = " << fault_upload << "\nfault_report = " << fault_report
               << "\n";
        // The TLS lines belong to the [localcloud] section, so they must be written before the
        // [accounts] heading.
        if (!options.tls_cert.empty()) {
            config << "tls_cert = " << options.tls_cert << "\ntls_key = " << options.tls_key
                   << "\n";
            scheme_ = "https";
        }
        config << "[accounts]\n";
        for (const auto& a : options.accounts)
            config << a.first << " = " << a.second << "\n";
        config << "[devices]\n";
        for (const auto& d : options.devices)
            config << d.first << " = " << d.second << "\n";
        if (!config.flush())
            throw std::runtime_error("cannot write " + config_path);
    }

    // A new start writes the file anew; the old one must not be taken for it.
    unlink(ports_path.c_str());
    // The poll below takes any positive number as an answer, so the ports of an earlier run would
    // end it at once.
    upload_port_ = 0;
    report_port_ = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Appending keeps what earlier runs printed, so after a restart output() covers all of them.
    posix_spawn_file_actions_addopen(&actions, 1, output_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string binary = localcloud_binary();
    std::vector<std::string> args = {binary, "--config", config_path};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself, which is why rc and not errno goes to strerror.
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));
    }

    bool exited = false;
    const bool listening = poll_until(
        [&] {
            std::istringstream ports(read_whole(ports_path).value_or(""));
            std::string line;
            while (std::getline(ports, line)) {
                // Both prefixes are 12 characters long, hence the offset: upload_port=40123 yields
                // 40123.
                if (line.rfind("upload_port=", 0) == 0)
                    upload_port_ = std::atoi(line.c_str() + 12);
                if (line.rfind("report_port=", 0) == 0)
                    report_port_ = std::atoi(line.c_str() + 12);
            }
            if (upload_port_ > 0 && report_port_ > 0)
                return true;
            int status = 0;
            // A match here has already reaped the child, so its pid must not be signalled or
            // waited for again.
            exited = waitpid(pid_, &status, WNOHANG) == pid_;
            return exited;
        },
        std::chrono::seconds(10));
    // Tested before listening, because the poll also answers true when the tool has exited.
    if (exited) {
        pid_ = -1;
        throw std::runtime_error("localcloud exited at start: " + output());
    }
    if (listening)
        return;
    // When the constructor throws, the destructor does not run, so the child has to be ended here.
    stop();
    throw std::runtime_error("localcloud did not start within 10 s: " + output());
}

local_cloud_process::~local_cloud_process() {
    stop();
}

std::string local_cloud_process::upload_url() const {
    return scheme_ + "://127.0.0.1:" + std::to_string(upload_port_);
}

std::string local_cloud_process::device_api_url() const {
    return scheme_ + "://127.0.0.1:" + std::to_string(report_port_);
}

// Parses the whole file afresh on each call; a file that does not exist yet gives an empty list.
std::vector<local_cloud_record> local_cloud_process::records() const {
    std::vector<local_cloud_record> out;
    std::istringstream lines(read_whole(records_path_).value_or(""));
    std::string line;
    while (std::getline(lines, line)) {
        local_cloud_record record;
        // A line still being written has no closing brace yet; it is read next time.
        if (record_reader(line).read(&record))
            out.push_back(record);
    }
    return out;
}

std::vector<local_cloud_record> local_cloud_process::records(const std::string& service) const {
    std::vector<local_cloud_record> out;
    for (auto& r : records()) {
        if (r.service == service)
            out.push_back(r);
    }
    return out;
}

bool local_cloud_process::wait_for_records(const std::string& service, size_t count,
                                           std::chrono::milliseconds timeout) const {
    // Counts all records of the service since the first start, including those from before a
    // restart, so count is a total and not a number of new ones.
    return poll_until([&] { return records(service).size() >= count; }, timeout);
}

std::string local_cloud_process::output() const {
    return read_whole(output_path_).value_or("");
}

// Commands for either service go to the upload port. No answer within the time limits gives false,
// like any status other than 200.
bool local_cloud_process::control(const std::string& command) const {
    httplib::Client client("127.0.0.1", upload_port_);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    auto res = client.Post("/__control", command, "text/plain");
    return res && res->status == 200;
}

// A tool ended by a signal also gives -1, so only a normal exit yields a status of 0 or more.
int local_cloud_process::stop() {
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    if (poll_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                   std::chrono::seconds(10))) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // SIGKILL cannot be caught or ignored, so the blocking wait that follows can be relied on to
    // collect the child.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
}
