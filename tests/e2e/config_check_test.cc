// segment-uploader --check on a private copy of the real binary, against the test's own
// MariaDB server and the local cloud over https (certificates of a CA made for the test): a
// good configuration passes every line with status 0 and touches nothing; a table of bad ones
// each fails with status 1 and a line that names the fault and its fix. No secret is printed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/daemon_process.h"
#include "tests/support/localcloud_process.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_database.h"

namespace {

using run_result = command_result;

constexpr char kAk[] = "check-ak-0123456789abcdefghijklmnopqrstu";
constexpr char kSk[] = "check-sk-SECRETsecretSECRETsecretSECRET42";

run_result run(const std::string& command) {
    return run_command(command, 30);
}

bool tool_runs(const std::string& command) {
    return run(command + " >/dev/null").status == 0;
}

// Everything one check run needs: the database with two channels (one without a sub-stream
// URL), the local cloud over https, and the daemon's copy.
class check_stage {
  public:
    check_stage()
        : certs_(certs_dir_.path()),
          cert_(certs_.server("cloud", {"localhost"}, {"127.0.0.1"})),
          db_(mariadb_test_server::shared()) {
        EXPECT_TRUE(db_.insert_channels({{"CHK", "1", "dak1", "dsk1", "11", "rtsp://x/sub"},
                                         {"CHK", "2", "dak2", "dsk2", "12", std::nullopt}}));
        local_cloud_options options;
        options.accounts = {{kAk, kSk}};
        options.tls_cert = cert_.cert_file;
        options.tls_key = cert_.key_file;
        cloud_ = std::make_unique<local_cloud_process>(options);
    }

    // The configuration every case starts from: it passes.
    std::string good_ini() const {
        const test_database_coordinates& c = db_.server().coordinates();
        return std::string("[STORAGE]\nBUCKET=videobucket\nAK=") + kAk + "\nSK=" + kSk +
               "\n[DATAMATCH]\nNAME=lo\n[MYSQL]\nUSERNAME=" + c.user + "\nPASSWD=" + c.password +
               "\nDATABASE=" + db_.name() + "\n[CLOUD]\nUPLOAD_URL=" + cloud_->upload_url() +
               "\nDEVICE_API_URL=" + cloud_->device_api_url() + "\nCA_FILE=" + certs_.ca_file() +
               "\n[UPLOAD]\nQUIET_SECONDS=2\n";
    }

    const test_database_coordinates& db() const { return db_.server().coordinates(); }
    daemon_process& daemon() { return daemon_; }
    local_cloud_process& cloud() { return *cloud_; }

    // Writes the configuration (mode and owner given), runs "<prefix> <exe> --check".
    run_result check(const std::string& ini, mode_t mode, const std::string& prefix = "",
                     uid_t owner = 0) {
        daemon_.write_file("configstorage.ini", ini);
        chmod(daemon_.file("configstorage.ini").c_str(), mode);
        EXPECT_EQ(chown(daemon_.file("configstorage.ini").c_str(), owner, 0), 0);
        return run("env MYSQL_TCP_PORT=" + std::to_string(db().port) + " " + prefix + " " +
                   daemon_.exe_path() + " --check");
    }

  private:
    temp_dir certs_dir_;
    test_certificates certs_;
    server_certificate cert_;
    scratch_database db_;
    std::unique_ptr<local_cloud_process> cloud_;
    daemon_process daemon_;
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

TEST(ConfigCheck, GoodConfigurationPassesEveryLineAndTouchesNothing) {
    check_stage stage;
    daemon_process& d = stage.daemon();
    const std::string segment = "1700000000000_1700000060000_CHK1.ts";
    d.write_file(segment, "segment bytes");
    struct stat before {};
    ASSERT_EQ(stat(d.file(segment).c_str(), &before), 0);

    const run_result r = stage.check(stage.good_ini(), 0600);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(": ok (owner root, mode 0600)\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(": ok, 2 channels in pxq_channel (1 with a sub-stream URL)\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(
                  "UPLOAD_URL https://127.0.0.1:" + std::to_string(stage.cloud().upload_port()) +
                  ": ok (connected, certificate verified)\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("DEVICE_API_URL https://127.0.0.1:"), std::string::npos);
    EXPECT_NE(r.output.find(": ok (a test file written and removed)\n"), std::string::npos);
    EXPECT_NE(r.output.find("leases in " + d.dir() + "/: ok"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\nall checks passed\n"), std::string::npos) << r.output;
    // Every line but the last is one check's verdict, and each says ok.
    size_t lines = 0;
    for (size_t at = 0, nl; (nl = r.output.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = r.output.substr(at, nl - at);
        if (line != "all checks passed") {
            EXPECT_NE(line.find(": ok"), std::string::npos) << line;
        }
        ++lines;
    }
    EXPECT_GE(lines, 8u);

    // Nothing was started, sent or left behind: the segment is as it was, no request reached
    // the cloud, no media-kit file, log or test file.
    struct stat after {};
    ASSERT_EQ(stat(d.file(segment).c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_size, before.st_size);
    // (The clock checks' HEAD requests are answered and refused; nothing is stored or recorded.)
    for (const local_cloud_record& record : stage.cloud().records()) {
        EXPECT_NE(record.outcome, "stored");
        EXPECT_NE(record.outcome, "recorded");
    }
    EXPECT_NE(r.output.find("clock against UPLOAD_URL https://127.0.0.1:"), std::string::npos)
        << r.output;
    EXPECT_FALSE(d.read_file(d.name() + ".ini"));
    EXPECT_FALSE(d.read_file(d.name() + ".log"));
    const std::string listing = run("ls -A " + d.dir()).output;
    EXPECT_EQ(listing.find(".segment-uploader-check"), std::string::npos) << listing;
    for (const std::string& secret : {std::string(kSk), stage.db().password})
        EXPECT_EQ(r.output.find(secret), std::string::npos) << "secret printed";
}

TEST(ConfigCheck, EachBadConfigurationFailsWithItsOwnLine) {
    check_stage stage;
    daemon_process& d = stage.daemon();
    const std::string good = stage.good_ini();
    const std::string ini_path = d.file("configstorage.ini");
    struct bad_case {
        const char* name;
        std::string ini;
        mode_t mode;
        std::string prefix;  // runs the check under this command
        std::string expected;
        uid_t owner = 0;  // of the file
    };
    const std::vector<bad_case> cases = {
        {"readable by the group and others", good, 0644, "",
         ini_path +
             ": mode 0644 lets others read or change the secret key and the database "
             "password; chmod 600 " +
             ini_path},
        {"writable by the group", good, 0660, "",
         ini_path +
             " is owned by root with mode 0660: refused, since someone other than root "
             "could change it; chown root " +
             ini_path + " and chmod 600 " + ini_path},
        {"owned by a member of the directory's group", good, 0600, "",
         ini_path + " is owned by uid 4242 with mode 0600: refused", 4242},
        {"URL with user-info",
         replaced(good, "DEVICE_API_URL=" + stage.cloud().device_api_url(),
                  "DEVICE_API_URL=https://user:pa55word@127.0.0.1:" +
                      std::to_string(stage.cloud().report_port())),
         0600, "",
         "[CLOUD] DEVICE_API_URL = https://127.0.0.1:" +
             std::to_string(stage.cloud().report_port()) + " is not an http:// or https:// URL"},
        {"URL with a path and a query",
         replaced(good, "DEVICE_API_URL=" + stage.cloud().device_api_url(),
                  "DEVICE_API_URL=" + stage.cloud().device_api_url() + "/x?sig=abc"),
         0600, "",
         "[CLOUD] DEVICE_API_URL = " + stage.cloud().device_api_url() +
             "/x?sig=abc has a path and a query, which is not allowed"},
        {"mistyped key", replaced(good, "BUCKET=", "BUKET="), 0600, "",
         "unknown key BUKET in [STORAGE] is ignored (a typo?)"},
        {"mistyped section", replaced(good, "[UPLOAD]", "[UPLOADS]"), 0600, "",
         "unknown section [UPLOADS] is ignored (a typo?)"},
        {"line that does not parse", good + "QUIET SECONDS 5\n", 0600, "",
         ": line 17 is neither [SECTION] nor KEY = value and is skipped"},
        {"value out of range", replaced(good, "QUIET_SECONDS=2", "QUIET_SECONDS=90000"), 0600, "",
         "[UPLOAD] QUIET_SECONDS = 90000 is not a whole number from 0 to 86400; the daemon uses "
         "2 instead"},
        {"transfers out of range",
         replaced(good, "QUIET_SECONDS=2", "QUIET_SECONDS=2\nTRANSFERS=17"), 0600, "",
         "[UPLOAD] TRANSFERS = 17 is not a whole number from 1 to 16; the daemon uses 4 instead"},
        {"empty secret key", replaced(good, std::string("SK=") + kSk, "SK="), 0600, "",
         "[STORAGE] SK is empty: the object store refuses every upload"},
        {"wrong database password", replaced(good, "PASSWD=" + stage.db().password, "PASSWD=x"),
         0600, "", ": cannot log in: Access denied for user"},
        {"database without pxq_channel",
         replaced(good, "DATABASE=", "DATABASE=information_schema\n;"), 0600, "",
         ": the pxq_channel query fails: "},
        {"certificate of a CA not trusted", replaced(good, "CA_FILE=", "CA_FILE=\n;"), 0600, "",
         "UPLOAD_URL https://127.0.0.1:" + std::to_string(stage.cloud().upload_port()) +
             ": TLS handshake not verified: "},
        {"endpoint not listening",
         replaced(good, "DEVICE_API_URL=" + stage.cloud().device_api_url(),
                  "DEVICE_API_URL=http://127.0.0.1:1"),
         0600, "", "DEVICE_API_URL http://127.0.0.1:1: no connection: "},
        {"read-only directory", good, 0600,
         // The script's $0 is the directory, $1 the executable that run() appends.
         "unshare -m sh -c 'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && "
         "exec \"$1\" --check' " +
             d.dir(),
         "directory " + d.dir() + "/: cannot create a file (Read-only file system)"},
        {"clock two hours behind the clouds'", good, 0600,
         "env LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 FAKETIME=-2h "
         "FAKETIME_DONT_FAKE_MONOTONIC=1 ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0",
         "clock against UPLOAD_URL https://127.0.0.1:" +
             std::to_string(stage.cloud().upload_port()) +
             ": +7200 s (the peer's clock minus this one's, within "},
        {"no CAP_LEASE in a shared directory", good, 0600,
         "setpriv --inh-caps=-lease --bounding-set=-lease",
         "leases in " + d.dir() + "/: no CAP_LEASE, and the directory lets others put files"},
    };
    const bool can_unshare = tool_runs("unshare -m true");
    const bool can_setpriv = tool_runs("setpriv --bounding-set=-lease true");
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The wrapped runs are left out where the tool cannot do its part (not root).
        if ((c.prefix.rfind("unshare", 0) == 0 && !can_unshare) ||
            (c.prefix.rfind("setpriv", 0) == 0 && !can_setpriv) ||
            (c.prefix.find("faketime") != std::string::npos &&
             access("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1", R_OK) != 0)) {
            continue;
        }
        // The shared directory of the installed layout: root:segment-uploader 2770.
        chmod(d.dir().c_str(), c.prefix.rfind("setpriv", 0) == 0 ? 02770 : 0700);
        const run_result r = stage.check(c.ini, c.mode, c.prefix, c.owner);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(r.output.find("pa55word"), std::string::npos) << "a URL's password printed";
        EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(" failed\n"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("all checks passed"), std::string::npos) << r.output;
        for (const std::string& secret : {std::string(kSk), stage.db().password})
            EXPECT_EQ(r.output.find(secret), std::string::npos) << "secret printed";
    }
    chmod(d.dir().c_str(), 0700);
}
