// The gateway database going away while the daemon runs, on a server of this test's own: the
// refresh fails with its connect line, channels already known keep uploading, and once the
// server is back the registry fills again, so a channel added meanwhile gets uploaded.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "tests/e2e/reliability_stage.h"

namespace reliability_e2e {
namespace {

TEST_F(ReliabilityTest, KnownChannelsUploadThroughADatabaseOutageAndNewOnesFollowItsReturn) {
    mariadb_test_server* server = private_server();
    ASSERT_NE(server, nullptr);
    stage_channel known{"OUT", "1", "111"};
    stage_channel added{"OUT", "2", "112"};
    added.in_table = false;
    reliability_stage& s = stage({known, added}, server);
    ASSERT_TRUE(s.wait_output("the number of the result is 1\n"));

    const std::string before = segment(T0, T0 + kMin, "OUT1");
    s.write(before);
    ASSERT_TRUE(s.wait_gone({before}));

    ASSERT_TRUE(server->stop());
    ASSERT_TRUE(s.wait_output("mysql_real_connect Can't connect"));
    const std::string during = segment(T0 + kMin, T0 + 2 * kMin, "OUT1");
    const std::string waiting = segment(T0, T0 + kMin, "OUT2");
    s.write(during);
    s.write(waiting);
    ASSERT_TRUE(s.wait_gone({during}));
    ASSERT_TRUE(s.wait_output("passed over " + waiting + ": channel unknown\n"));
    EXPECT_TRUE(s.present(waiting)) << "not in the registry yet";

    ASSERT_TRUE(server->start());
    ASSERT_TRUE(s.db().insert_channels({added.row()}));
    const size_t failed_refreshes = count_of(s.output(), "mysql_real_connect ");
    ASSERT_TRUE(s.wait_gone({waiting}));
    const std::string out = s.output();
    EXPECT_NE(out.find("the number of the result is 2\n", out.rfind("mysql_real_connect ")),
              std::string::npos);
    EXPECT_GE(failed_refreshes, 1u);

    ASSERT_TRUE(eventually([&] { return s.reports_of("OUT2").size() == 1; }));
    ASSERT_TRUE(eventually([&] { return s.reports_of("OUT1").size() == 2; }));
    EXPECT_EQ(s.reports_of("OUT1").back().numbers.at("tvd"), 2 * kMin);
    EXPECT_TRUE(s.stored_of(s.cloud().records("upload"), waiting).size() == 1);
    EXPECT_EQ(s.reports_of("OUT2")[0].session, session_id(T0));
}

// Holds a test server's process stopped (SIGSTOP) for a scope: it accepts connections but
// never answers, as a hung database does. SIGCONT when the scope ends, however it ends.
class frozen_server {
  public:
    explicit frozen_server(const mariadb_test_server& server) {
        const std::optional<std::string> text = read_whole(server.dir() + "/mysqld.pid");
        pid_ = text ? static_cast<pid_t>(std::atoi(text->c_str())) : 0;
        if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) {
            ADD_FAILURE() << "cannot freeze the server: no pid in " << server.dir();
            pid_ = 0;
        }
    }
    ~frozen_server() {
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
        }
    }
    frozen_server(const frozen_server&) = delete;
    frozen_server& operator=(const frozen_server&) = delete;
    bool frozen() const { return pid_ > 0; }

  private:
    pid_t pid_ = 0;
};

// A database that accepts the connection and then says nothing: the refresh gives up after
// its time-outs with its connect line, uploads go on, and SIGINT still stops the daemon.
TEST_F(ReliabilityTest, HungDatabaseFailsTheRefreshInTimeAndBlocksNeitherUploadsNorTheStop) {
    mariadb_test_server* server = private_server();
    ASSERT_NE(server, nullptr);
    stage_channel known{"HUNG", "1", "113"};
    reliability_stage& s = stage({known}, server);
    ASSERT_TRUE(s.wait_output("the number of the result is 1\n"));
    const std::string init_line = "mysql_init sucess";
    {
        frozen_server frozen(*server);
        ASSERT_TRUE(frozen.frozen());
        const size_t refreshes = count_of(s.output(), init_line);
        ASSERT_TRUE(eventually([&] { return count_of(s.output(), init_line) > refreshes; }));
        const std::string name = segment(T0, T0 + kMin, "HUNG1");
        s.write(name);
        ASSERT_TRUE(s.wait_gone({name}));
        EXPECT_TRUE(s.wait_output("mysql_real_connect ", 20s)) << "the refresh hangs";
        const auto signalled = std::chrono::steady_clock::now();
        s.expect_clean_stop();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 15s);
    }
    ASSERT_TRUE(eventually([&] { return s.reports_of("HUNG1").size() == 1; }));
}

}  // namespace
}  // namespace reliability_e2e
