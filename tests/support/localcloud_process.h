// local_cloud_process: runs build/localcloud (the loopback object store and device API) for one
// test, on free ports in its own temporary directory, and reads back what it received. The
// secrets go into a private config file, never onto the command line. Test-only helper; use one
// object from one thread.
//
//   local_cloud_options options;
//   options.accounts = {{"AK", "SK"}};
//   options.devices = {{"DAK", "DSK"}};
//   local_cloud_process cloud(options);
//   ... point the daemon at cloud.upload_url() and cloud.device_api_url() ...
//   cloud.wait_for_records("upload", 1, std::chrono::seconds(10));
//   cloud.records("upload")[0].key
//
// The binary is $SEGUP_LOCALCLOUD_BIN when set, else <build dir>/localcloud.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class temp_dir;

struct local_cloud_options {
    std::string bucket = "videobucket";
    std::vector<std::pair<std::string, std::string>> accounts;  // access key, secret key
    std::vector<std::pair<std::string, std::string>> devices;   // device access key, secret key
    std::string fault_upload;                                   // fault text, e.g. "status=500"
    std::string fault_report;
    std::string tls_cert;  // both set: the services speak https with this certificate ...
    std::string tls_key;   // ... and key
};

// One line of the records file, parsed. Fields absent from the line stay empty / zero / -1.
struct local_cloud_record {
    std::string service;        // "upload" or "report"
    std::string outcome;        // "stored", "recorded", "refused" or "fault"
    int status = 0;             // HTTP status answered (0 for drop, cut and garbage faults)
    std::string reason;         // refusals: why
    std::string fault;          // faults: which
    std::string key;            // uploads: object key
    long long size = -1;        // uploads: object size in bytes
    long long connection = -1;  // stored uploads and recorded reports: the server's number
                                // for the connection the request came on, from 1
    long long began_ms = -1;    // stored uploads and recorded reports: wall clock when the
                                // request's head had arrived
    long long time_ms = -1;     // wall clock when the record was written (before the answer)
    std::string sha256;         // uploads: hex SHA-256 of the stored bytes
    std::map<std::string, std::string> meta;   // uploads: "x-vr-meta-o" -> value, ...
    std::string access_key;                    // account (uploads) or device (reports)
    std::string session;                       // reports
    std::string body;                          // reports: the raw body received
    std::map<std::string, long long> numbers;  // reports: start, current, sequence, vd, ad, tvd,
                                               // tad, frameStatus; uploads: file_type, deadline
    std::string json;                          // the whole line
};

class local_cloud_process {
  public:
    // Starts the tool and waits (10 s at most) until both ports listen; throws
    // std::runtime_error with the tool's output when it cannot.
    explicit local_cloud_process(const local_cloud_options& options);
    ~local_cloud_process();
    local_cloud_process(const local_cloud_process&) = delete;
    local_cloud_process& operator=(const local_cloud_process&) = delete;

    int upload_port() const { return upload_port_; }
    int report_port() const { return report_port_; }
    std::string upload_url() const;      // "http://127.0.0.1:<upload port>" (https with TLS)
    std::string device_api_url() const;  // "http://127.0.0.1:<report port>" (https with TLS)
    const std::string& store_dir() const { return store_dir_; }
    std::string object_path(const std::string& key) const { return store_dir_ + "/" + key; }

    // Every record so far, or those of one service, in arrival order.
    std::vector<local_cloud_record> records() const;
    std::vector<local_cloud_record> records(const std::string& service) const;
    // Polls until `service` has at least `count` records; false at the deadline.
    bool wait_for_records(const std::string& service, size_t count,
                          std::chrono::milliseconds timeout) const;
    // Everything the tool printed so far.
    std::string output() const;
    // Sends control lines ("upload status=503,count=2", "report drop", "clear"); true on 200.
    // Plain http only: with TLS, give the faults in the options instead.
    bool control(const std::string& command) const;
    // SIGTERM, then waits up to 10 s (SIGKILL after that). Answers the exit status, or -1 when
    // it had to be killed or was already stopped. Both ports then refuse connections.
    int stop();
    // Starts the tool again after stop(), on the same ports with the same store and records,
    // with these faults from the start (empty: none). Throws as the constructor does.
    void restart(const std::string& fault_upload, const std::string& fault_report);
    pid_t pid() const { return pid_; }

  private:
    void launch(int upload_port, int report_port, const std::string& fault_upload,
                const std::string& fault_report);

    local_cloud_options options_;
    std::unique_ptr<temp_dir> dir_;
    std::string store_dir_;
    std::string records_path_;
    std::string output_path_;
    pid_t pid_ = -1;
    std::string scheme_ = "http";
    int upload_port_ = 0;
    int report_port_ = 0;
};
