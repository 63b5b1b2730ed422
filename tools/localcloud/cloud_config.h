// The tool's settings, from an optional INI-like file and the command line (which wins). Read
// once at start-up on the main thread; read-only afterwards.
//
// File form ("#" or ";" begin comments):
//   [localcloud]
//   store = /path/to/store       ; folder that receives the objects (created if missing)
//   bucket = videobucket
//   upload_port = 9780           ; 0: a free port
//   report_port = 9781
//   records = /path/records.jsonl
//   ports_file = /path/ports
//   max_body = 536870912
//   fault_upload = status=503,count=2
//   fault_report = drop
//   tls_cert = /path/cert.pem    ; both services speak TLS with this certificate ...
//   tls_key = /path/key.pem      ; ... and key
//   [accounts]
//   <access key> = <secret key>
//   [devices]
//   <device access key> = <device secret key>
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace localcloud {

struct cloud_config {
    std::string store = "localcloud-store";
    std::string bucket = "videobucket";
    int upload_port = 9780;
    int report_port = 9781;
    std::string records;     // default: <store>/.localcloud-records.jsonl
    std::string ports_file;  // written once both ports are bound, when set
    size_t max_body = 512u * 1024 * 1024;
    std::string fault_upload;
    std::string fault_report;
    std::string tls_cert;  // PEM certificate chain: both services speak TLS when set
    std::string tls_key;   // its PEM private key
    std::map<std::string, std::string> accounts;  // access key -> secret key
    std::map<std::string, std::string> devices;   // device access key -> device secret key
    bool help = false;
};

// Fills `config` from `argv`; answers an error text (never holding a secret) or empty.
std::string parse_cloud_config(int argc, char** argv, cloud_config* config);

extern const char* const kUsage;

}  // namespace localcloud
