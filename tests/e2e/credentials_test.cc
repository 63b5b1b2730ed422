// Secrets from systemd's credentials directory, through the real daemon, a real MariaDB and
// the local cloud: with SK and PASSWD empty in configstorage.ini and the files "sk" and
// "db_password" in $CREDENTIALS_DIRECTORY, the daemon logs in to the database and signs its
// upload tokens with them, and --check says where each secret came from without showing it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/e2e/reliability_stage.h"
#include "tests/support/run_command.h"

namespace reliability_e2e {
namespace {

std::string without(std::string text, const std::string& line) {
    const size_t at = text.find(line);
    if (at != std::string::npos) {
        text.replace(at, line.size(), line.substr(0, line.find('=') + 1));
    }
    return text;
}

TEST_F(ReliabilityTest, SecretsFromACredentialsDirectoryReplaceEmptySettings) {
    temp_dir credentials;
    const stage_channel c{"CRD", "1", "231"};
    stage_options options;
    options.channels = {c};
    options.ready = Ready::kSignalHandlers;
    options.start = false;
    options.env = {{"CREDENTIALS_DIRECTORY", credentials.path()}};
    reliability_stage& s = stage(std::move(options));
    const std::string password = s.server().coordinates().password;
    std::string ini = s.daemon().read_file("configstorage.ini").value_or("");
    ini = without(without(ini, std::string("SK=") + kAccountSk), "PASSWD=" + password);
    ASSERT_EQ(ini.find(kAccountSk), std::string::npos);
    ASSERT_EQ(ini.find("PASSWD=" + password), std::string::npos);
    s.daemon().write_file("configstorage.ini", ini);
    std::ofstream(credentials.file("sk")) << kAccountSk << "\n";
    std::ofstream(credentials.file("db_password")) << password;
    s.start_daemon();

    const std::string name = segment(T0, T0 + kMin, "CRD1");
    s.write(name);
    ASSERT_TRUE(s.wait_gone({name}));
    EXPECT_TRUE(eventually([&] { return s.reports_of("CRD1").size() == 1; }));

    const command_result check =
        run_command("env CREDENTIALS_DIRECTORY=" + credentials.path() +
                        " MYSQL_TCP_PORT=" + std::to_string(s.server().coordinates().port) + " " +
                        s.daemon().exe_path() + " --check",
                    30);
    EXPECT_NE(check.output.find("secrets: ok ([STORAGE] SK from the credential sk (" +
                                credentials.file("sk") +
                                "); [MYSQL] PASSWD from the credential db_password ("),
              std::string::npos)
        << check.output;
    EXPECT_NE(check.output.find(": ok, 1 channels in pxq_channel"), std::string::npos)
        << check.output;
    EXPECT_EQ(check.output.find(kAccountSk), std::string::npos);
    EXPECT_EQ(check.output.find(password), std::string::npos);
}

}  // namespace
}  // namespace reliability_e2e
