// test_certificates: a private CA and server certificates made for one test in a directory, for
// TLS tests against the loopback servers. EC P-256 keys; PEM files. Test-only; use from one
// thread.
//
//   test_certificates certs(dir);
//   certs.ca_file()                         // trust this (CA_FILE)
//   certs.server("good", {"localhost"}, {"127.0.0.1"})   // -> {cert file, key file}
#pragma once

#include <memory>
#include <string>
#include <vector>

struct server_certificate {
    std::string cert_file;  // leaf certificate, PEM
    std::string key_file;   // its private key, PEM
};

class test_certificates {
  public:
    // Makes the CA ("<name>-ca.pem" and its key) in dir; throws std::runtime_error on failure.
    explicit test_certificates(const std::string& dir, const std::string& name = "test");
    ~test_certificates();
    test_certificates(const test_certificates&) = delete;
    test_certificates& operator=(const test_certificates&) = delete;

    const std::string& ca_file() const { return ca_file_; }

    // A server certificate signed by this CA for the given DNS names and IP addresses, valid
    // from valid_from_days to valid_to_days (days relative to now; negative: in the past).
    server_certificate server(const std::string& name, const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses,
                              long valid_from_days = -1, long valid_to_days = 2);

  private:
    struct Impl;
    std::string dir_;
    std::string name_;
    std::string ca_file_;
    std::unique_ptr<Impl> impl_;
};
