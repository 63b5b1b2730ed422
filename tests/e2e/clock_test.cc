// A gateway with a wrong clock, through the real daemon under Debian's libfaketime (its wall
// clock moved, its monotonic clock and file times left alone), a real MariaDB and the local
// cloud on the true clock, which refuses expired upload tokens and sends Date with every
// answer: a clock a day behind costs one refused token, after which the tokens follow the
// store's time; one a year ahead costs nothing; one in 1970 makes the daemon wait, sending
// nothing, until the clock is set; a clock that jumps an hour back and forward in the middle
// of a backlog stalls nothing beyond its back-off; and over https a clock before the
// certificate's start is named in the failure's line, without a busy loop, until it is set.
// The test changes the faked time through libfaketime's timestamp file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/faketime.h"
#include "tests/e2e/reliability_stage.h"
#include "tests/support/test_certificates.h"

namespace reliability_e2e {
namespace {

using faketime::set_time;

class ClockTest : public ReliabilityTest {
  protected:
    void SetUp() override {
        if (!faketime::installed()) {
            GTEST_SKIP() << "libfaketime is not installed (Debian's faketime)";
        }
    }

    reliability_stage& clock_stage(const std::string& start, stage_options options = {}) {
        stamp_ = stamp_dir_.file("faketime");
        set_time(stamp_, start);
        if (options.channels.empty()) {
            options.channels = {{"CLK", "1", "221"}};
        }
        options.ready = Ready::kSignalHandlers;
        options.retry_max_seconds = 2;
        options.env = faketime::env(stamp_);
        return stage(std::move(options));
    }

    temp_dir stamp_dir_;
    std::string stamp_;
};

TEST_F(ClockTest, AClockADayBehindCostsOneRefusedTokenThenTokensFollowTheStore) {
    reliability_stage& s = clock_stage("-1d");
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        names.push_back(segment(T0 + i * kMin, T0 + (i + 1) * kMin, "CLK1"));
        s.write(names.back());
    }
    ASSERT_TRUE(s.wait_gone(names));
    EXPECT_TRUE(s.wait_output("upload tokens use the store's time\n"));
    const std::vector<std::string> lines = lines_with(s.output(), "system clock is ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("system clock is 864"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" s behind the object store"), std::string::npos) << lines[0];
    EXPECT_TRUE(eventually([&] { return s.reports_of("CLK1").size() == 3; }));
    size_t refused = 0;
    for (const local_cloud_record& r : s.cloud().records("upload")) {
        refused += r.status == 401 ? 1 : 0;
    }
    EXPECT_EQ(refused, 1u) << "one refused token, then the store's time";
}

TEST_F(ClockTest, AClockAYearAheadChangesNothing) {
    reliability_stage& s = clock_stage("+365d");
    const std::string name = segment(T0, T0 + kMin, "CLK1");
    s.write(name);
    ASSERT_TRUE(s.wait_gone({name}));
    EXPECT_TRUE(eventually([&] { return s.reports_of("CLK1").size() == 1; }));
    EXPECT_EQ(s.output().find("system clock is "), std::string::npos);
}

TEST_F(ClockTest, AClockIn1970WaitsSendingNothingUntilItIsSet) {
    reliability_stage& s = clock_stage("@1970-01-01 00:00:00");
    ASSERT_TRUE(s.wait_output("system clock reads 1970-01-01 "));
    EXPECT_TRUE(s.wait_output(", long before this build ("));
    EXPECT_TRUE(s.wait_output("): waiting for the clock to be set\n"));
    const std::string name = segment(T0, T0 + kMin, "CLK1");
    s.write(name);
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(s.cloud().records().empty()) << "something was sent";
    EXPECT_TRUE(s.present(name));
    EXPECT_EQ(count_of(s.output(), "waiting for the clock to be set"), 1u) << "said once";

    const auto set = std::chrono::steady_clock::now();
    set_time(stamp_, "+0");
    ASSERT_TRUE(s.wait_output(": going on\n"));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - set).count();
    EXPECT_LT(took, 3.0) << "within about a second of the clock being set";
    ASSERT_TRUE(s.wait_gone({name}));
    EXPECT_TRUE(eventually([&] { return s.reports_of("CLK1").size() == 1; }));
}

TEST_F(ClockTest, AClockJumpingAnHourBackAndForwardStallsNothing) {
    reliability_stage& s = clock_stage("+0");
    ASSERT_TRUE(s.cloud().control("upload delay=100,always"));
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) {
        names.push_back(segment(T0 + i * kMin, T0 + (i + 1) * kMin, "CLK1"));
        s.write(names.back());
    }
    ASSERT_TRUE(eventually([&] { return count_of(s.output(), "upload ts ret:0 ") >= 5; }));
    set_time(stamp_, "-1h");
    ASSERT_TRUE(eventually([&] { return count_of(s.output(), "upload ts ret:0 ") >= 15; }));
    set_time(stamp_, "+1h");
    ASSERT_TRUE(s.wait_gone(names));
    EXPECT_TRUE(eventually([&] { return s.reports_of("CLK1").size() == names.size(); }));
}

TEST_F(ClockTest, OverHttpsAClockBeforeTheCertificateIsNamedUntilItIsSet) {
    temp_dir dir;
    test_certificates certs(dir.path());
    const server_certificate cert = certs.server("cloud", {"localhost"}, {"127.0.0.1"});
    stage_options options;
    options.tls_cert = cert.cert_file;
    options.tls_key = cert.key_file;
    options.cloud_settings = "CA_FILE=" + certs.ca_file() + "\n";
    reliability_stage& s = clock_stage("-10d", std::move(options));
    const std::string name = segment(T0, T0 + kMin, "CLK1");
    s.write(name);
    ASSERT_TRUE(s.wait_output("error:certificate not yet valid by this clock, "));
    std::this_thread::sleep_for(4s);
    // The store backs off: a few attempts, not a busy loop. Its retries are at least half a
    // second apart and their drawn waits double, so about five fall in these four seconds; a
    // loaded machine's late look at the first refusal may see a couple more.
    EXPECT_LE(count_of(s.output(), "upload ts ret:"), 8u);
    set_time(stamp_, "+0");
    ASSERT_TRUE(s.wait_gone({name}));
    EXPECT_TRUE(eventually([&] { return s.reports_of("CLK1").size() == 1; }));
}

}  // namespace
}  // namespace reliability_e2e
