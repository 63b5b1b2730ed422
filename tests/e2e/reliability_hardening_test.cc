// The daemon against what a hostile group member or an unlucky host puts in its way, through
// the real daemon, a real MariaDB and the local cloud: things planted at the names its files
// are written through, a parked report the device API always refuses, a device API that never
// answers while files wait, a journal it cannot load, segments whose modification time lies
// far in the future, and a segment named with an absurd end time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/reliability_stage.h"
#include "tests/support/metrics_reader.h"

namespace reliability_e2e {
namespace {

using test_clock = std::chrono::steady_clock;

constexpr char kPassLine[] = "up_ts_file_thread .. ";
constexpr char kMetricsName[] = "uploader.prom";

double seconds_between(test_clock::time_point a, test_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// A stage that is not started yet, so the test can lay files and settings first.
stage_options unstarted(std::vector<stage_channel> channels, int retry_max_seconds = 2) {
    stage_options options;
    options.channels = std::move(channels);
    options.ready = Ready::kSignalHandlers;
    options.start = false;
    options.retry_max_seconds = retry_max_seconds;
    return options;
}

// As unstarted(), with the daemon's fixed waits divided by divisor.
stage_options unstarted_with_divided_waits(std::vector<stage_channel> channels, int divisor) {
    stage_options options = unstarted(std::move(channels));
    options.env = {divided_waits(divisor)};
    return options;
}

void set_metrics_file(const reliability_stage& s) {
    const daemon_process& d = s.daemon();
    d.write_file("configstorage.ini", d.read_file("configstorage.ini").value_or("") +
                                          "[STATUS]\nMETRICS_FILE=" + kMetricsName + "\n");
}

// The journal, in the state directory beside the executable.
std::string journal_path(const reliability_stage& s) {
    return s.daemon().exe_path() + ".state/reports";
}

// The state directory as the daemon makes it, for a test that puts something there first.
void make_state_directory(const reliability_stage& s) {
    ASSERT_EQ(mkdir((s.daemon().exe_path() + ".state").c_str(), 0700), 0);
}

// The metrics file as the reference parser reads it once cond holds; fails at the deadline.
parsed_metrics wait_metrics(const reliability_stage& s,
                            const std::function<bool(const parsed_metrics&)>& cond) {
    parsed_metrics last;
    std::string error;
    const bool met = eventually([&] {
        std::optional<parsed_metrics> m = read_metrics_file(s.daemon().file(kMetricsName), &error);
        if (!m) {
            return false;
        }
        last = *m;
        return cond(last);
    });
    EXPECT_TRUE(met) << error << "\n"
                     << read_whole(s.daemon().file(kMetricsName)).value_or("(no file)");
    return last;
}

bool is_regular_with(const std::string& path, const std::string& text) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && read_whole(path) &&
           read_whole(path)->find(text) != std::string::npos;
}

// What the recorder's group may plant at a name the daemon writes through.
struct plant_row {
    const char* what;
    std::function<void(const std::string& at, const std::string& victim)> plant;
};

// Each kind is planted at the metrics file's and the journal's temporary names at once; the
// daemon must write both files, touch nothing it did not make, keep refreshing the registry and
// stop within its window. The refresh comes every 2 s here instead of 10 s, so that each case
// waits less for the next one.
TEST_F(ReliabilityTest, ThingsPlantedAtTheTemporaryNamesNeitherBlockNorRedirect) {
    const std::vector<plant_row> cases = {
        {"fifo",
         [](const std::string& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
        {"symbolic link",
         [](const std::string& at, const std::string& victim) {
             ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
         }},
        {"directory",
         [](const std::string& at, const std::string&) {
             ASSERT_EQ(mkdir(at.c_str(), 0777), 0);
             std::ofstream(at + "/x") << "x";
         }},
        {"hard link",
         [](const std::string& at, const std::string& victim) {
             ASSERT_EQ(link(victim.c_str(), at.c_str()), 0);
         }},
    };
    int n = 0;
    for (const plant_row& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const stage_channel ch{"PL", std::to_string(n), std::to_string(200 + n)};
        reliability_stage& s = stage(unstarted_with_divided_waits({ch}, 5));
        set_metrics_file(s);
        const std::string victim = s.daemon().file("victim");
        s.daemon().write_file("victim", "the recorder's\n");
        ASSERT_EQ(chmod(victim.c_str(), 0640), 0);
        c.plant(s.daemon().file(std::string(kMetricsName) + ".tmp"), victim);
        make_state_directory(s);
        c.plant(journal_path(s) + ".tmp", victim);
        s.start_daemon();

        // A parked report makes the journal be written; the metrics file follows it.
        const std::string name = segment(T0, T0 + 60000, ch.device_key());
        EXPECT_TRUE(s.refuse_reports_until_parked(name, 503));
        EXPECT_TRUE(eventually([&] { return is_regular_with(journal_path(s), " PL"); }))
            << s.output();
        wait_metrics(s, [](const parsed_metrics& m) {
            return m.at("segment_uploader_reports_parked") == 1;
        });
        const size_t refreshes = count_of(s.output(), "the number of the result is");
        EXPECT_TRUE(eventually([&] {
            return count_of(s.output(), "the number of the result is") > refreshes;
        })) << "the registry refresh stopped";
        const size_t passes = count_of(s.output(), kPassLine);
        EXPECT_TRUE(eventually([&] { return count_of(s.output(), kPassLine) > passes + 2; }));

        const test_clock::time_point signalled = test_clock::now();
        s.expect_clean_stop();
        EXPECT_LT(seconds_between(signalled, test_clock::now()), 10.0);
        struct stat st {};
        EXPECT_EQ(lstat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(read_whole(victim), "the recorder's\n") << "written through";
        // The case's other checks go on after a failure here: each kind is its own case.
        st = {};
        EXPECT_EQ(lstat(s.daemon().file(kMetricsName).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        st = {};
        EXPECT_EQ(lstat(journal_path(s).c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// A channel whose device keys the device API does not know has twenty parked reports, each
// refused with 401 on every resend; another channel's reports are all accepted, so its session
// rotates when it reaches ten minutes.
TEST_F(ReliabilityTest, AParkedReportAlwaysRefusedLeavesOtherChannelsRotating) {
    const stage_channel good{"OK", "1", "191"};
    reliability_stage& s = stage(unstarted({good}));
    ASSERT_TRUE(s.db().insert_channels({channel_row{"BAD", "1", "dak-unknown-0123456789abcdefghij",
                                                    "dsk-unknown-SECRETsecretSECRET42", "192",
                                                    std::string("rtsp://127.0.0.1/sub")}}));
    std::string journal = "segment-uploader report journal 1\n";
    for (int i = 1; i <= 20; ++i) {
        journal += std::to_string(i) + " BAD1 " + std::to_string(T0 - i * 3600000) + " 60000\n";
    }
    s.daemon().write_file(s.daemon().name() + ".reports", journal);
    s.start_daemon();
    ASSERT_TRUE(s.wait_output("20 parked segment reports in " + journal_path(s)));

    // Eleven one-minute segments one at a time: the eleventh opens a new session.
    constexpr int64_t kMin = 60000;
    for (int i = 0; i < 12; ++i) {
        const std::string name = segment(T0 + i * kMin, T0 + (i + 1) * kMin, "OK1");
        s.write(name);
        ASSERT_TRUE(s.wait_gone({name}));
        ASSERT_TRUE(eventually([&] { return s.reports_of("OK1").size() == size_t(i) + 1; }));
    }
    EXPECT_TRUE(eventually([&] { return count_of(s.output(), "up_ts_info ret:401 ") >= 20u; }))
        << "the refused reports went out";
    EXPECT_EQ(count_of(s.output(), "*********error upload ts recode segment  OK1"), 0u);
    EXPECT_EQ(count_of(s.output(), "*********new segment OK1\n"), 1u);
    const std::vector<local_cloud_record> reports = s.reports_of("OK1");
    ASSERT_EQ(reports.size(), 12u);
    EXPECT_EQ(reports[9].session, session_id(T0));
    EXPECT_EQ(reports[9].numbers.at("tvd"), 10 * kMin);
    EXPECT_EQ(reports[10].session, session_id(T0 + 10 * kMin));
    EXPECT_EQ(reports[11].numbers.at("tvd"), 2 * kMin);
}

// A parked report refused with 422 waits the whole retry cap between resends (never a tight
// loop), is said once and counted in the metrics, and stays until it is accepted.
TEST_F(ReliabilityTest, AParkedReportRefusedWithAClientErrorWaitsTheCapAndIsCounted) {
    const stage_channel c{"CE", "1", "194"};
    reliability_stage& s = stage(unstarted({c}, 4));
    set_metrics_file(s);
    s.daemon().write_file(
        s.daemon().name() + ".reports",
        "segment-uploader report journal 1\n1 CE1 " + std::to_string(T0) + " 60000\n");
    ASSERT_TRUE(s.cloud().control("report status=422,always"));
    s.start_daemon();
    const std::string refused =
        "parked report of CE1 refused with status 422, kept and sent again every 4 s\n";
    ASSERT_TRUE(s.wait_output(refused));
    ASSERT_TRUE(eventually([&] { return count_of(s.output(), "up_ts_info ret:422 ") >= 4; }));
    wait_metrics(s, [](const parsed_metrics& m) {
        return m.at("segment_uploader_reports_refused") == 1 &&
               m.at("segment_uploader_reports_parked") == 1;
    });

    // Passes begin every 0.5 s: a wait of 4 s holds about eight of them.
    const std::string out = s.output();
    EXPECT_EQ(count_of(out, "refused with status 422"), 1u) << "said once";
    std::vector<size_t> passes_between;
    size_t passes = 0;
    bool seen = false;
    for (const std::string& line : lines_with(out, "")) {
        if (line == kPassLine) {
            ++passes;
        } else if (line.rfind("up_ts_info ret:422 ", 0) == 0) {
            if (seen) {
                passes_between.push_back(passes);
            }
            seen = true;
            passes = 0;
        }
    }
    ASSERT_GE(passes_between.size(), 3u);
    for (const size_t p : passes_between) {
        EXPECT_GE(p, 6u) << "a resend before the cap had passed";
    }

    ASSERT_TRUE(s.cloud().control("clear"));
    ASSERT_TRUE(s.wait_output("parked report of CE1 sent, 0 waiting\n", 30s));
    wait_metrics(s, [](const parsed_metrics& m) {
        return m.at("segment_uploader_reports_refused") == 0 &&
               m.at("segment_uploader_reports_parked") == 0;
    });
}

// With a device API that accepts connections and never answers, the first report runs its
// eight attempts into their time limit; the other nineteen waiting files are uploaded right
// after it, their reports parked at once, instead of one file every eight time limits. The
// exchanges' waits are divided by 10 here (1.5 s a limit instead of 15 s), so that the eight
// are waited out in seconds.
TEST_F(ReliabilityTest, ADeviceApiThatNeverAnswersHoldsUpOneReportNotTheUploads) {
    const stage_channel c{"HG", "1", "195"};
    reliability_stage& s = stage(unstarted_with_divided_waits({c}, 10));
    ASSERT_TRUE(s.cloud().control("report delay=600000,always"));
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        names.push_back(segment(T0 + i * 60000, T0 + (i + 1) * 60000, "HG1"));
        s.write(names.back());
    }
    const test_clock::time_point started = test_clock::now();
    s.start_daemon();
    ASSERT_TRUE(s.wait_gone(names, 8 * 2s + 30s));
    const double took_s = seconds_between(started, test_clock::now());
    std::cerr << "20 files with a device API that never answers: all uploaded after " << took_s
              << " s\n";
    EXPECT_EQ(count_of(s.output(), "<<<<<<<<<<<<<<<<< up_ts_info record error"), 1u);
    EXPECT_EQ(count_of(s.output(), " parked while the device API backs off, "), 19u);
    ASSERT_TRUE(s.cloud().control("clear"));
}

// A journal over the size limit is never replaced or removed: the reports are parked beside it
// and the start-up says so.
TEST_F(ReliabilityTest, AJournalThatCannotBeLoadedIsKeptAndReportsParkBesideIt) {
    const stage_channel c{"UJ", "1", "196"};
    reliability_stage& s = stage(unstarted({c}));
    const std::string journal = journal_path(s);
    make_state_directory(s);
    std::ofstream(journal) << "segment-uploader report journal 1\n1 UJ1 1000 2000\n";
    ASSERT_EQ(truncate(journal.c_str(), 64 * 1024 * 1024 + 1), 0);
    struct stat before;
    ASSERT_EQ(lstat(journal.c_str(), &before), 0);
    s.start_daemon();
    ASSERT_TRUE(s.wait_output("report journal: " + journal +
                              " is larger than 67108864 bytes, "
                              "left alone\n"));
    ASSERT_TRUE(s.wait_output("report journal: " + journal + " is kept as it is; reports are " +
                              "parked in " + journal + ".2\n"));

    const std::string name = segment(T0, T0 + 60000, "UJ1");
    ASSERT_TRUE(s.refuse_reports_until_parked(name, 503));
    EXPECT_TRUE(eventually([&] { return is_regular_with(journal + ".2", " UJ1 "); }));
    ASSERT_TRUE(s.cloud().control("clear"));
    ASSERT_TRUE(s.wait_output("parked report of UJ1 sent, 0 waiting\n"));
    struct stat after;
    ASSERT_EQ(lstat(journal.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(read_whole(journal)->substr(0, 50),
              "segment-uploader report journal 1\n1 UJ1 1000 2000\n");
}

// A segment modified "an hour from now" (a clock stepped back) is taken as finished and
// uploaded, with one line; one modified within the quiet time plus a minute still waits, and
// counts in the backlog meanwhile.
TEST_F(ReliabilityTest, AModificationTimeFarInTheFutureIsTakenAsFinished) {
    const stage_channel c{"FT", "1", "197"};
    stage_options options = unstarted({c});
    options.quiet_seconds = 2;
    reliability_stage& s = stage(std::move(options));
    set_metrics_file(s);
    s.start_daemon();
    const std::string far = segment(T0, T0 + 60000, "FT1");
    const std::string near = segment(T0 + 60000, T0 + 120000, "FT1");
    const auto dated = [&](const std::string& name, int ahead_s) {
        s.write(name);
        const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + ahead_s, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, s.daemon().file(name).c_str(), times, 0), 0);
    };
    dated(near, 50);
    dated(far, 3600);
    ASSERT_TRUE(s.wait_gone({far}));
    EXPECT_TRUE(s.wait_output("modification time in the future, taken as finished: " + far + "\n"));
    wait_metrics(s, [](const parsed_metrics& m) {
        return m.at("segment_uploader_backlog_files") == 1 &&
               m.at("segment_uploader_skipped_files{reason=\"still_being_written\"}") == 1;
    });
    ASSERT_TRUE(s.wait_passes(3));
    EXPECT_TRUE(s.present(near));
    EXPECT_EQ(count_of(s.output(), "taken as finished"), 1u) << "said once";
}

// A segment named with the smallest end time waits while the store refuses: the age of the
// oldest waiting segment saturates at the largest value instead of overflowing (the sanitizer
// build stops the daemon at an overflow; the end checks look for its report).
TEST_F(ReliabilityTest, TheAgeOfASegmentWithAnAbsurdEndSaturates) {
    const stage_channel c{"AB", "1", "198"};
    stage_options options = unstarted({c});
    options.fault_upload = "status=503,always";
    reliability_stage& s = stage(std::move(options));
    set_metrics_file(s);
    s.start_daemon();
    const std::string name = "0_-9223372036854775808_AB1.ts";
    s.write(name);
    wait_metrics(s, [](const parsed_metrics& m) {
        return m.at("segment_uploader_backlog_files") == 1 &&
               m.at("segment_uploader_uploads_total{result=\"failed\"}") >= 1;
    });
    EXPECT_NE(read_whole(s.daemon().file(kMetricsName))
                  .value_or("")
                  .find("\nsegment_uploader_oldest_segment_age_seconds 9223372036854775.807\n"),
              std::string::npos);
    EXPECT_TRUE(s.present(name));
}

}  // namespace
}  // namespace reliability_e2e
