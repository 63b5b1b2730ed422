// The gateway database going away while the daemon runs, on a server of this test's own: the
// refresh fails with its connect line, channels already known keep uploading, and once the
// server is back the registry fills again, so a channel added meanwhile gets uploaded.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/reliability_stage.h"

namespace reliability_e2e {
namespace {

TEST_F(ReliabilityTest, KnownChannelsUploadThroughADatabaseOutageAndNewOnesFollowItsReturn) {
    MariadbTestServer* server = private_server();
    ASSERT_NE(server, nullptr);
    Channel known{"OUT", "1", "111"};
    Channel added{"OUT", "2", "112"};
    added.in_table = false;
    ReliabilityStage& s = stage({known, added}, server);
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
    ASSERT_TRUE(eventually([&] { return count_of(s.output(), "ts  " + waiting + "\n") >= 2; }));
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

}  // namespace
}  // namespace reliability_e2e
