// localcloud: a loopback stand-in for the two cloud services segment-uploader talks to, for the
// demo and the end-to-end tests. It verifies what it receives as the real services would.
//
//   localcloud [--config FILE] [--store DIR] [--bucket NAME] [--upload-port N]
//              [--report-port N] [--ports-file FILE] [--records FILE] [--max-body BYTES]
//              [--account AK:SK]... [--device AK:SK]... [--fault-upload FAULT]
//              [--fault-report FAULT] [--tls-cert PEM --tls-key PEM]
//
// Object store, http://127.0.0.1:9780 by default: POST "/" with a multipart/form-data body of
// the fields "token", "key" and "file" (plus any "x-vr-meta-*" fields). The token must be
// access key ":" URL-safe base64 HMAC-SHA1 (keyed with the account's secret key, over the
// encoded policy) ":" URL-safe base64 policy JSON whose "scope" is the bucket and whose
// "deadline" has not passed. The file is stored atomically at <store>/<key>; the answer is 200
// with {"key","hash","size"} and an X-Reqid header; 401 for a refused token, 400 for a malformed
// form or a key that would leave the store.
//
// Device API, http://127.0.0.1:9781 by default: POST "/v1/device/segments" with the header
// "Authorization: VorlaCorvaneDevice <device access key>:<signature>", the signature being
// standard base64 HMAC-SHA1, keyed with the device secret key, over
// "POST <path?query>\nHost: <Host header>[\nContent-Type: <type>]\n\n<body>". 200 and a record
// of the JSON fields; 401 for a refused signature, 400 for a body that is not a report.
//
// With --tls-cert and --tls-key both services speak https instead (TLS 1.2 at least), with that
// certificate chain and key; the tests and the demo make them with their own private CA.
//
// Each request prints one line on standard output (never a secret, token or signature) and
// appends one JSON object to the records file (<store>/.localcloud-records.jsonl by default).
// Faults for tests: --fault-upload/--fault-report FAULT at start, or POST to /__control on either
// port a body of lines "upload FAULT", "report FAULT" or "clear" (FAULT: see fault_plan.h and the
// README). Port 0 picks a free port; --ports-file receives "upload_port=N" and "report_port=N"
// once both are listening. SIGINT or SIGTERM stop it with exit status 0.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tools/localcloud/cloud_config.h"
#include "tools/localcloud/cloud_services.h"

namespace {

// Written beside the target and renamed, so that a reader never sees half of it.
bool write_ports_file(const std::string& path, int upload_port, int report_port) {
    std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << "upload_port=" << upload_port << "\nreport_port=" << report_port << "\n";
        if (!out.flush())
            return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    localcloud::cloud_config config;
    std::string error = localcloud::parse_cloud_config(argc, argv, &config);
    if (!error.empty()) {
        std::fprintf(stderr, "localcloud: %s\n%s", error.c_str(), localcloud::kUsage);
        return 2;
    }
    if (config.help) {
        std::fputs(localcloud::kUsage, stdout);
        return 0;
    }
    // Block the stop signals before any thread exists, so that only sigwait below takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    localcloud::cloud_services services(config);
    error = services.start();
    if (!error.empty()) {
        std::fprintf(stderr, "localcloud: %s\n", error.c_str());
        services.stop();
        return 1;
    }
    const char* scheme = config.tls_cert.empty() ? "http" : "https";
    std::string accounts;
    for (const auto& account : config.accounts)
        accounts += " " + account.first;
    std::string devices;
    for (const auto& device : config.devices)
        devices += " " + device.first;
    std::printf(
        "localcloud: object store at %s://127.0.0.1:%d (bucket %s, store %s), device API at "
        "%s://127.0.0.1:%d, records %s\n"
        "localcloud: accounts:%s; devices:%s\n",
        scheme, services.upload_port(), config.bucket.c_str(), config.store.c_str(), scheme,
        services.report_port(), config.records.c_str(),
        accounts.empty() ? " none" : accounts.c_str(), devices.empty() ? " none" : devices.c_str());
    std::fflush(stdout);
    if (!config.ports_file.empty() &&
        !write_ports_file(config.ports_file, services.upload_port(), services.report_port())) {
        std::fprintf(stderr, "localcloud: cannot write %s\n", config.ports_file.c_str());
        services.stop();
        return 1;
    }
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    services.stop();
    std::printf("localcloud: stopped by signal %d\n", signal_number);
    std::fflush(stdout);
    return 0;
}
