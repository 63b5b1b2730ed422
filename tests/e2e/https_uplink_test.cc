// The daemon over https against the local cloud serving both services with certificates of a
// private CA made for each test: uploads and reports go through when the certificate verifies
// against CA_FILE, each service on one kept-open connection that a failed exchange replaces;
// a certificate that does not verify (unknown CA, wrong host name, expired) fails the upload
// like a transport error and the file stays. Also the start-up warning for an endpoint with
// plain http off this machine.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/e2e/upload_cycle_stage.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace upload_cycle_e2e {
namespace {

const stage_channel kCam{"https-cam", "1", "https-chan-1"};

stage_options tls_stage(const server_certificate& cert, const std::string& cloud_settings) {
    stage_options options;
    options.channels = {kCam};
    options.tls_cert = cert.cert_file;
    options.tls_key = cert.key_file;
    options.cloud_settings = cloud_settings;
    return options;
}

std::set<long long> connections_of(const std::vector<local_cloud_record>& records) {
    std::set<long long> out;
    for (const local_cloud_record& r : records)
        out.insert(r.connection);
    return out;
}

void dump_on_failure(const upload_cycle_stage& stage) {
    if (::testing::Test::HasFailure()) {
        std::cerr << "--- daemon output\n"
                  << stage.output() << "--- local cloud output\n"
                  << stage.cloud().output();
    }
}

// The first upload's exchange is dropped by the store: its connection is closed, and every
// later upload travels on one new connection; the reports share one connection of their own.
TEST(HttpsUplink, VerifiedCertificateCarriesUploadsAndReportsOnKeptConnections) {
    temp_dir dir;
    test_certificates certs(dir.path());
    server_certificate cert = certs.server("cloud", {"localhost"}, {"127.0.0.1"});
    stage_options options = tls_stage(cert, "CA_FILE=" + certs.ca_file() + "\n");
    options.fault_upload = "drop,count=1";
    upload_cycle_stage stage(options);
    const std::vector<std::string> names = {segment(T0, T0 + 5000, kCam.device_key()),
                                            segment(T0 + 5000, T0 + 10000, kCam.device_key()),
                                            segment(T0 + 10000, T0 + 15000, kCam.device_key())};
    for (const std::string& name : names)
        stage.write(name, 64 * 1024);
    ASSERT_TRUE(stage.wait_gone(names)) << stage.output();
    ASSERT_TRUE(stage.wait_reports(names.size())) << stage.output();

    std::vector<local_cloud_record> stored;
    for (const local_cloud_record& r : stage.cloud().records("upload")) {
        if (r.outcome == "stored")
            stored.push_back(r);
    }
    ASSERT_EQ(stored.size(), names.size());
    const std::set<long long> upload_connections = connections_of(stored);
    ASSERT_EQ(upload_connections.size(), 1u) << "uploads spread over several connections";
    EXPECT_GE(*upload_connections.begin(), 2) << "the failed exchange's connection was reused";
    EXPECT_EQ(connections_of(stage.reports_of(kCam.device_key())).size(), 1u);
    EXPECT_EQ(count_of(stage.output(), "warning:"), 0u);
    stage.expect_no_file_lost();
    stage.expect_no_secret_shown();
    dump_on_failure(stage);
}

TEST(HttpsUplink, CertificateThatDoesNotVerifyKeepsTheFile) {
    temp_dir dir;
    test_certificates certs(dir.path());
    test_certificates stranger(dir.path(), "stranger");
    struct test_case {
        const char* what;
        server_certificate cert;
        std::string cloud_settings;
        const char* error;  // the TLS library's words, as far as the 63 characters keep them
    };
    const std::string trust_ca = "CA_FILE=" + certs.ca_file() + "\n";
    const test_case cases[] = {
        {"CA_FILE of another CA", certs.server("good", {"localhost"}, {"127.0.0.1"}),
         "CA_FILE=" + stranger.ca_file() + "\n", "SSL certificate problem: unable to get local"},
        {"private CA unknown to the system store",
         certs.server("good", {"localhost"}, {"127.0.0.1"}), "",
         "SSL certificate problem: unable to get local"},
        {"certificate for another host", certs.server("other", {"cloud.example"}, {}), trust_ca,
         "SSL: no alternative certificate subject name"},
        {"expired certificate", certs.server("expired", {"localhost"}, {"127.0.0.1"}, -3, -1),
         trust_ca, "SSL certificate problem: certificate has expired"},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        upload_cycle_stage stage(tls_stage(c.cert, c.cloud_settings));
        const std::string name = segment(T0, T0 + 5000, kCam.device_key());
        stage.write(name);
        ASSERT_TRUE(stage.wait_output("upload ts ret:-5 ")) << stage.output();
        const std::vector<std::string> failed = lines_with(stage.output(), "upload ts ret:-5 ");
        EXPECT_NE(failed[0].find(std::string("error:") + c.error), std::string::npos) << failed[0];
        EXPECT_TRUE(stage.present(name));
        EXPECT_TRUE(stage.cloud().records("upload").empty());
        stage.expect_no_file_lost();
        dump_on_failure(stage);
    }
}

TEST(HttpsUplink, PlainHttpOffThisMachineIsWarnedAtStartOnce) {
    stage_options options;
    options.channels = {kCam};
    // Never contacted: no segment file is written. Reports stay on loopback http: no warning.
    options.upload_url = "http://192.0.2.10:9780";
    upload_cycle_stage stage(options);
    const std::vector<std::string> warnings = lines_with(stage.output(), "warning:");
    ASSERT_EQ(warnings.size(), 1u) << stage.output();
    EXPECT_EQ(
        warnings[0],
        "warning: UPLOAD_URL http://192.0.2.10:9780 sends in clear text (http) to a host that "
        "is not loopback; use https");
    dump_on_failure(stage);
}

}  // namespace
}  // namespace upload_cycle_e2e
