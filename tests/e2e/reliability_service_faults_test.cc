// The object store and the device API failing the ways networks and servers fail: a body cut
// off mid-way, a closed connection, bytes that are not HTTP, answers later than the client's
// time-out, 5xx in bursts. Real daemon, real MariaDB, the local cloud with injected faults. A
// refused file stays until a 200 and is then stored once under the key of its first attempt;
// a refused report is retried as the report loop does and the daemon carries on.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/reliability_stage.h"
#include "tests/support/loopback_connections.h"

namespace reliability_e2e {
namespace {

// The upload result lines the daemon printed for one object key.
std::vector<std::string> upload_lines(const std::string& out, const std::string& name) {
    std::vector<std::string> attempts;
    for (std::string& line : lines_with(out, "upload ts ret:")) {
        if (line.find(times_of(name)) != std::string::npos) {
            attempts.push_back(std::move(line));
        }
    }
    return attempts;
}

size_t faults_of(const std::vector<local_cloud_record>& records) {
    size_t n = 0;
    for (const local_cloud_record& r : records) {
        n += r.outcome == "fault" ? 1 : 0;
    }
    return n;
}

struct service_fault {
    const char* fault;  // control text, without the service word
    size_t refusals;    // requests it spoils
};

// One segment per fault, each continuing the session the first one opened, so the reports
// show whether a retried segment's duration was counted once.
const service_fault kStoreFaults[] = {
    {"cut,count=2", 2},        {"drop,count=2", 2},       {"garbage,count=2", 2},
    {"status=503,count=4", 4}, {"status=500,count=1", 1},
};

TEST_F(ReliabilityTest, RefusedUploadStaysUntilA200AndIsStoredOnceUnderOneKey) {
    stage_channel c{"S", "1", "81"};
    reliability_stage& s = stage({c});
    int64_t start = T0;
    size_t reports = 0;
    for (const service_fault& f : kStoreFaults) {
        SCOPED_TRACE(f.fault);
        const std::string name = segment(start, start + kMin, "S1");
        const size_t faults_before = faults_of(s.cloud().records("upload"));
        ASSERT_TRUE(s.cloud().control(std::string("upload ") + f.fault));
        s.write(name);
        ASSERT_TRUE(s.wait_gone({name}));
        ASSERT_TRUE(s.cloud().control("clear"));
        ASSERT_TRUE(eventually([&] { return s.reports_of("S1").size() > reports; }));
        ++reports;

        const std::string key = object_key(c, start, start + kMin, T0);
        const std::vector<std::string> attempts = upload_lines(s.output(), name);
        ASSERT_EQ(attempts.size(), f.refusals + 1);
        for (const std::string& line : attempts) {
            EXPECT_NE(line.find(" key:" + key + " "), std::string::npos) << line;
        }
        EXPECT_EQ(attempts.back().find("upload ts ret:0 "), 0u) << attempts.back();
        EXPECT_EQ(faults_of(s.cloud().records("upload")) - faults_before, f.refusals);
        EXPECT_EQ(s.stored_of(s.cloud().records("upload"), name).size(), 1u);

        const local_cloud_record report = s.reports_of("S1").back();
        EXPECT_EQ(report.session, session_id(T0));
        EXPECT_EQ(report.numbers.at("tvd"), static_cast<long long>(reports) * kMin)
            << "each segment's duration counts once";
        start += kMin;
    }
    EXPECT_EQ(count_of(s.output(), "*********new segment"), 0u);
    EXPECT_EQ(count_of(s.output(), "up_ts_info record error"), 0u);
}

const service_fault kReportFaults[] = {
    {"cut,count=2", 2},
    {"drop,count=3", 3},
    {"garbage,count=1", 1},
    {"status=502,count=7", 7},  // the eighth and last attempt gets through
};

TEST_F(ReliabilityTest, RefusedReportsAreRetriedEightTimesAndTheDaemonCarriesOn) {
    stage_channel c{"D", "1", "91"};
    reliability_stage& s = stage({c});
    int64_t start = T0;
    size_t recorded = 0;
    for (const service_fault& f : kReportFaults) {
        SCOPED_TRACE(f.fault);
        const std::string name = segment(start, start + kMin, "D1");
        const size_t attempts_before = count_of(s.output(), "up_ts_info ret:");
        ASSERT_TRUE(s.cloud().control(std::string("report ") + f.fault));
        s.write(name);
        ASSERT_TRUE(s.wait_gone({name}));
        ASSERT_TRUE(eventually([&] { return s.reports_of("D1").size() > recorded; }));
        ++recorded;
        ASSERT_TRUE(s.cloud().control("clear"));
        EXPECT_EQ(count_of(s.output(), "up_ts_info ret:") - attempts_before, f.refusals + 1);
        const local_cloud_record report = s.reports_of("D1").back();
        EXPECT_EQ(report.session, session_id(T0));
        EXPECT_EQ(report.numbers.at("tvd"), static_cast<long long>(recorded) * kMin);
        start += kMin;
    }
    EXPECT_EQ(count_of(s.output(), "up_ts_info record error"), 0u);

    // Eight refusals in a row: the error line after the eighth, no ninth attempt in the loop;
    // the report is parked.
    const std::string lost = segment(start, start + kMin, "D1");
    const std::optional<std::string> refused = s.refuse_reports_until_parked(lost, 500);
    ASSERT_TRUE(refused);
    EXPECT_EQ(count_of(*refused, "up_ts_info ret:"), 8u);
    EXPECT_FALSE(s.present(lost));

    // The daemon carries on: with the flag down, a segment that would open a new session is
    // held in the current one and uploaded; once the device API is back the session's latest
    // report, which holds both, arrives.
    const std::string later = segment(T0 - 10 * kMin, T0 - 9 * kMin, "D1");
    s.write(later);
    ASSERT_TRUE(s.wait_gone({later}));
    EXPECT_TRUE(s.wait_output("*********error upload ts recode segment  D1\n"));
    ASSERT_TRUE(s.wait_output("report of " + later + " parked"));
    ASSERT_TRUE(s.cloud().control("clear"));
    ASSERT_TRUE(eventually([&] { return s.reports_of("D1").size() > recorded; }));
    EXPECT_EQ(s.reports_of("D1").back().session, session_id(T0));
    EXPECT_EQ(s.reports_of("D1").back().numbers.at("tvd"),
              static_cast<long long>(recorded + 2) * kMin);
}

// A server that answers later than the client waits (its time-out plus its transfer grace):
// each such attempt costs that whole limit, so this test has one late upload and one late
// report, with the daemon's waits divided by 5 (3 s a limit instead of 15 s) and the answers
// 4 s late (instead of 17 s).
TEST_F(ReliabilityTest, AnswersLaterThanTheTimeOutFailTheAttemptAndTheNextOneSucceeds) {
    stage_channel c{"L", "1", "101"};
    reliability_stage& s = stage({c}, nullptr, {divided_waits(5)});
    const std::string name = segment(T0, T0 + kMin, "L1");
    // The late upload is then dropped: a store that never answers keeps nothing.
    ASSERT_TRUE(s.cloud().control("upload delay=4000,drop,count=1\nreport delay=4000,count=1"));
    s.write(name);
    ASSERT_TRUE(s.wait_gone({name}, 60s));
    ASSERT_TRUE(eventually([&] { return s.reports_of("L1").size() >= 1; }, 60s));

    const std::vector<std::string> attempts = upload_lines(s.output(), name);
    ASSERT_EQ(attempts.size(), 2u);
    const std::string key = object_key(c, T0, T0 + kMin, T0);
    EXPECT_NE(attempts[0].find(" key:" + key + " "), std::string::npos) << attempts[0];
    EXPECT_NE(attempts[0].find("upload ts ret:-"), std::string::npos) << attempts[0];
    EXPECT_EQ(attempts[1].find("upload ts ret:0 key:" + key + " "), 0u) << attempts[1];
    // The late report was recorded after the daemon had given up on it, so the device API may
    // hold the same report twice: same session and total, never more.
    ASSERT_TRUE(eventually([&] { return count_of(s.output(), "up_ts_info ret:") >= 2; }));
    EXPECT_NE(s.output().find("up_ts_info ret:0 "), std::string::npos);
    for (const local_cloud_record& r : s.reports_of("L1")) {
        EXPECT_EQ(r.session, session_id(T0));
        EXPECT_EQ(r.numbers.at("tvd"), kMin);
    }
    EXPECT_EQ(count_of(s.output(), "up_ts_info record error"), 0u);
}

// SIGINT while an upload hangs on a slow store that finally hangs up: the daemon lets the
// upload under way end, starts no other, exits with status 0, and the file stays for the next
// run.
TEST_F(ReliabilityTest, StopDuringASlowUploadLetsItEndAndKeepsTheFile) {
    stage_channel c{"Q", "1", "102"};
    reliability_stage& s = stage({c});
    ASSERT_TRUE(s.cloud().control("upload delay=4000,drop,always"));
    const std::string name = segment(T0, T0 + kMin, "Q1");
    s.write(name);
    ASSERT_TRUE(s.wait_output("ts  " + name + "\n"));
    // The upload is under way once the store holds its connection.
    ASSERT_TRUE(
        eventually([&] { return established_connections_to(s.cloud().upload_port()) > 0; }));
    s.expect_clean_stop();
    EXPECT_TRUE(s.present(name));
    EXPECT_EQ(count_of(s.output(), "upload ts ret:"), 1u) << "only the upload under way";
    EXPECT_TRUE(s.cloud().records("report").empty());
}

// SIGINT while a long pass works through many files on a slow store: the pass ends after the
// file under way instead of draining the whole directory first, so the daemon stops in
// seconds; the files it did not reach stay for the next run.
TEST_F(ReliabilityTest, StopEndsALongPassAfterTheFileUnderWay) {
    stage_channel c{"P", "1", "103"};
    reliability_stage& s = stage({c});
    ASSERT_TRUE(s.cloud().control("upload delay=1000,always"));
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) {
        names.push_back(segment(T0 + i * kMin, T0 + (i + 1) * kMin, "P1"));
        s.write(names.back());
    }
    ASSERT_TRUE(eventually([&] { return count_of(s.output(), "upload ts ret:0 ") >= 1; }));
    const auto signalled = std::chrono::steady_clock::now();
    s.expect_clean_stop();
    const auto took = std::chrono::steady_clock::now() - signalled;
    // The 2-second pause, what is left of the upload under way and its report.
    EXPECT_LT(took, 10s) << "the stop waited for the pass to drain the directory";
    size_t left = 0;
    for (const std::string& n : names) {
        left += s.present(n) ? 1 : 0;
    }
    EXPECT_GT(left, 10u);
}

}  // namespace
}  // namespace reliability_e2e
