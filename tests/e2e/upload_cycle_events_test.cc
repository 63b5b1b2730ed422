// The upload cycle end to end as a recorder's neighbour: a file renamed into the directory goes
// up at once, without a quiet time; a file still open for writing waits and goes once its
// writer closes it; a file whose events were missed (written while the daemon was down, or
// linked in) is found by the listing; a channel whose report or upload hangs does not hold a
// file of another channel placed afterwards; the service manager's watchdog keeps being fed
// while a report is slow within its limits; thousands of planted links named as old segments
// do not hold a real one. Real daemon, real MariaDB, the local cloud.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/upload_cycle_stage.h"
#include "tests/support/build_kind.h"
#include "tests/support/notify_listener.h"
#include "tests/support/poll_until.h"
#include "tests/support/temp_dir.h"

namespace upload_cycle_e2e {
namespace {

// How soon a file that nothing holds must be up: within a second, as fresh footage should be,
// with room for the slower builds.
constexpr std::chrono::milliseconds kPromptly = kEmulated                               ? 5s
                                                : kAddressSanitizer || kThreadSanitizer ? 3s
                                                                                        : 1s;

using steady = std::chrono::steady_clock;

stage_options events_options(std::vector<stage_channel> channels, int quiet_seconds,
                             const std::string& upload_settings) {
    stage_options options;
    options.channels = std::move(channels);
    options.quiet_seconds = quiet_seconds;
    options.upload_settings = "LISTING_SECONDS=1\n" + upload_settings;
    return options;
}

// Milliseconds from since to now.
long long ms_since(steady::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - since).count();
}

TEST(UploadCycleEvents, ARenamedInFileNeedsNoQuietTimeAndAnOpenOneWaitsForItsWritersClose) {
    // A quiet time far longer than any wait below: only the signs of a finish can explain an
    // upload within it.
    upload_cycle_stage s(events_options({{"EV", "1", "41"}}, 600, ""));
    const std::string renamed = segment(T0, T0 + 10000, "EV1");
    s.write(renamed);
    EXPECT_TRUE(s.wait_gone({renamed})) << s.output();

    // Written in place and held open, as a recorder writing it would.
    const std::string open_name = segment(T0 + 10000, T0 + 20000, "EV1");
    const std::string content = ts_payload(open_name);
    const unique_fd writer(
        open(s.daemon().file(open_name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640));
    ASSERT_TRUE(writer);
    ASSERT_EQ(write(writer.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    s.adopt(open_name, content);
    ASSERT_TRUE(s.wait_output("still being written, left for a later pass: " + open_name))
        << s.output();
    ASSERT_TRUE(s.wait_passes(6));  // three listings at least
    EXPECT_TRUE(s.present(open_name));
    const unique_fd closing(open("/dev/null", O_RDONLY | O_CLOEXEC));  // keeps fd numbers apart
    unique_fd held(dup(writer.get()));
    const_cast<unique_fd&>(writer).reset();
    held.reset();  // the writer's close: a sign the file is finished
    EXPECT_TRUE(s.wait_gone({open_name})) << s.output();

    EXPECT_EQ(count_of(s.output(), "still being written"), 1u)
        << "only the file that was open for writing is still being written\n"
        << s.output();
    s.expect_no_file_lost();
}

TEST(UploadCycleEvents, FilesWhoseEventsWereMissedAreFoundByTheListing) {
    stage_options options = events_options({{"EV", "2", "42"}}, 0, "");
    options.start = false;
    upload_cycle_stage s(options);
    // Written while the daemon was down.
    const std::string before = segment(T0, T0 + 10000, "EV2");
    s.write(before);
    s.start_daemon();
    EXPECT_TRUE(s.wait_gone({before})) << s.output();
    // Linked in: the directory tells of a new name, not of a finished file.
    const std::string linked = segment(T0 + 10000, T0 + 20000, "EV2");
    const std::string content = ts_payload(linked);
    s.daemon().write_file(".linked", content);
    ASSERT_EQ(link(s.daemon().file(".linked").c_str(), s.daemon().file(linked).c_str()), 0);
    s.adopt(linked, content);
    EXPECT_TRUE(s.wait_gone({linked})) << s.output();
    s.expect_no_file_lost();
}

TEST(UploadCycleEvents, AFileStoredWhileAListingHoldsItsNameIsNotTakenAgain) {
    stage_options options = events_options({{"EV", "3", "43"}}, 0, "");
    // Each listing waits 3 s between reading the directory and offering what it found.
    options.env = {{"SEGUP_LISTING_PAUSE_MS", "3000"}};
    upload_cycle_stage s(options);
    ASSERT_TRUE(s.wait_passes(1));
    // Linked in, so that only a listing finds them; the unknown channel's notice says when a
    // listing has read the directory.
    const std::string name = segment(T0, T0 + 10000, "EV3");
    const std::string unknown = segment(T0, T0 + 10000, "NOPE9");
    const std::string content = ts_payload(name);
    s.daemon().write_file(".linked", content);
    s.daemon().write_file(".unknown", ts_payload(unknown));
    ASSERT_EQ(link(s.daemon().file(".linked").c_str(), s.daemon().file(name).c_str()), 0);
    ASSERT_EQ(link(s.daemon().file(".unknown").c_str(), s.daemon().file(unknown).c_str()), 0);
    s.adopt(name, content);
    ASSERT_TRUE(s.wait_output("passed over " + unknown)) << s.output();
    // The writer's close while that listing waits: the file goes up and is removed at once.
    unique_fd writer(open(s.daemon().file(name).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer);
    writer.reset();
    ASSERT_TRUE(s.wait_gone({name})) << s.output();
    // The listing then offers the name it read: it must not be taken again.
    ASSERT_TRUE(s.wait_passes(2)) << s.output();
    EXPECT_FALSE(poll_until([&] { return count_of(s.output(), "upload ts ret:") > 1; }, 1s))
        << s.output();
    EXPECT_EQ(count_of(s.output(), "upload ts ret:0 "), 1u) << s.output();
    s.expect_no_file_lost();
}

TEST(UploadCycleEvents, AChannelWhoseReportOrUploadHangsHoldsNoOtherChannel) {
    const struct {
        const char* transfers;
        const char* fault;  // of the local cloud, for the first channel's first file
        const char* hung;   // what of that file hangs
    } cases[] = {
        // One transfer is the hardest case: the hung report must not hold it.
        {"1", "report delay=600000,count=1", "report"},
        {"2", "upload delay=17000,drop,count=1", "upload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hung);
        upload_cycle_stage s(events_options({{"HA", "1", "51"}, {"HB", "1", "52"}}, 0,
                                            std::string("TRANSFERS=") + c.transfers + "\n"));
        ASSERT_TRUE(s.cloud().control(c.fault));
        const std::string first = segment(T0, T0 + 10000, "HA1");
        s.write(first);
        // The first channel's report or upload is under way and hangs.
        ASSERT_TRUE(eventually([&] {
            return count_of(s.output(),
                            std::string(c.hung) == "report" ? "up_ts_info" : "ts  " + first) > 0 ||
                   (std::string(c.hung) == "report" && !s.present(first));
        }));
        std::this_thread::sleep_for(300ms);  // well into the hang
        const std::string other = segment(T0, T0 + 10000, "HB1");
        const steady::time_point placed = steady::now();
        s.write(other);
        ASSERT_TRUE(s.wait_gone({other})) << s.output();
        EXPECT_LE(ms_since(placed), kPromptly.count())
            << "the other channel's file waited for the hung " << c.hung;
        EXPECT_TRUE(s.reports_of("HA1").empty()) << "the hang ended before the other file";
        ASSERT_TRUE(s.wait_gone({first}, 60s));
        s.expect_no_file_lost();
    }
}

TEST(UploadCycleEvents, TheWatchdogIsFedWhileReportsTimeOutWithinTheirLimits) {
    temp_dir manager_dir;
    notify_listener manager(manager_dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    stage_options options = events_options({{"WD", "1", "61"}}, 0, "");
    // Pings every second; a step is late after its own limit and 5 s. The exchanges' waits are
    // halved, so that an attempt's limit (7.5 s) is still longer than those 5 s: a step that
    // marked no limit of its own would still stop the pings.
    options.env = {
        {"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "2000000"}, divided_waits(2)};
    options.start = false;
    upload_cycle_stage s(options);
    // Every report runs into its time limit, attempt after attempt. The first file fills
    // a session, so the second one's booking decides on a new one and waits for the first
    // file's reports. Both wait at the start, so they are found together.
    ASSERT_TRUE(s.cloud().control("report delay=600000,always"));
    s.write(segment(T0, T0 + 600000, "WD1"));
    s.write(segment(T0 + 600000, T0 + 610000, "WD1"));
    s.start_daemon();
    ASSERT_FALSE(manager.wait_for("READY=1", kWait).empty()) << manager.seen();
    ASSERT_TRUE(s.wait_output("up_ts_info")) << s.output();
    // Two whole attempts after the first, as many as with the product's 15 s limits in 30 s.
    EXPECT_FALSE(pings_stop(manager, 4s, 16s)) << manager.seen();
    ASSERT_TRUE(s.cloud().control("clear"));
}

TEST(UploadCycleEvents, ThousandsOfPlantedLinksNamedAsOldSegmentsHoldNoRealOne) {
    stage_options options = events_options({{"PL", "1", "71"}}, 0, "");
    options.start = false;
    upload_cycle_stage s(options);
    constexpr int kLinks = 2000;
    for (int i = 0; i < kLinks; ++i) {
        const int64_t start = T0 + i * 10;
        ASSERT_EQ(symlink("/dev/null", s.daemon().file(segment(start, start + 5, "PL1")).c_str()),
                  0);
    }
    s.start_daemon();
    ASSERT_TRUE(
        eventually([&] { return count_of(s.output(), "not a regular file") >= kLinks; }, 120s))
        << count_of(s.output(), "not a regular file");
    const std::string real = segment(T0 + 100000, T0 + 110000, "PL1");
    const steady::time_point placed = steady::now();
    s.write(real);
    ASSERT_TRUE(s.wait_gone({real})) << s.output().substr(0, 4000);
    EXPECT_LE(ms_since(placed), kPromptly.count());
    // The links stay set aside: later listings give them no turn.
    const size_t lines = count_of(s.output(), "not a regular file");
    ASSERT_TRUE(s.wait_passes(4));
    EXPECT_EQ(count_of(s.output(), "not a regular file"), lines);
    s.expect_no_file_lost();
}

}  // namespace
}  // namespace upload_cycle_e2e
