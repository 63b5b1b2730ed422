// Tests of the report journal: one entry per session and never a shorter one over a longer,
// oldest first, the file replaced whole with mode 0600 once asked, read back by the next
// process, odd device keys, damaged lines, hostile numbers, and journals that cannot be loaded
// (kept as they are, the reports parked beside them).
#include "pipeline/report_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/read_whole.h"
#include "tests/support/temp_dir.h"

namespace {

std::string sessions(const report_journal& j) {
    std::string out;
    for (const parked_report& r : j.entries()) {
        out += r.device_key + "/" + std::to_string(r.session_start) + "=" +
               std::to_string(r.session_duration) + " ";
    }
    return out;
}

TEST(ReportJournal, KeepsTheLatestOfEachSessionOldestFirstAcrossARestart) {
    temp_dir dir;
    const std::string path = dir.file("uploader.reports");
    {
        report_journal j(path);
        EXPECT_TRUE(j.load().empty());
        EXPECT_EQ(j.size(), 0u);
        j.park("K1", 1000, 60000);
        j.park("K2", 5000, 2000);
        j.park("K1", 1000, 120000);  // the newer report of the session
        j.park("K1", 1000, 60000);   // an older one never replaces it
        EXPECT_EQ(sessions(j), "K2/5000=2000 K1/1000=120000 ");
        EXPECT_EQ(j.size(), 2u);
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "written once, when asked";
        EXPECT_EQ(j.save_if_dirty(), "");

        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "nothing left aside";
    }
    report_journal again(path);
    EXPECT_TRUE(again.load().empty());
    EXPECT_EQ(sessions(again), "K2/5000=2000 K1/1000=120000 ");

    // An accepted report that carries less leaves the parked one; one that carries as much or
    // more ends it. The file goes with the last entry.
    again.accepted("K1", 1000, 60000);
    EXPECT_EQ(again.size(), 2u);
    EXPECT_FALSE(again.dirty());
    again.accepted("K1", 1000, 180000);
    again.accepted("K2", 5000, 2000);
    EXPECT_EQ(again.size(), 0u);
    EXPECT_EQ(again.save_if_dirty(), "");
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    // Parked after a restart: newer than everything read back.
    report_journal third(path);
    third.park("K3", 1, 2);
    third.park("K4", 1, 2);
    EXPECT_EQ(third.save_if_dirty(), "");
    report_journal fourth(path);
    EXPECT_TRUE(fourth.load().empty());
    fourth.park("K5", 1, 2);
    EXPECT_EQ(sessions(fourth), "K3/1=2 K4/1=2 K5/1=2 ");
}

TEST(ReportJournal, TextHoldsOnlyKeysAndTimesAndReadsBackOddKeys) {
    const std::string odd = "GW 0%1\n\x01\xff";
    const std::vector<parked_report> entries = {{3, "GW011", 1700000000000, 60000},
                                                {7, odd, 5, 4294967296}};
    const std::string text = journal_text(entries);
    EXPECT_EQ(text,
              "segment-uploader report journal 1\n3 GW011 1700000000000 60000\n"
              "7 GW%200%251%0A%01%FF 5 4294967296\n");
    size_t bad = 1;
    const std::vector<parked_report> back = parse_journal_text(text, &bad);
    EXPECT_EQ(bad, 0u);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].device_key, odd);
    EXPECT_EQ(back[1].session_duration, 4294967296);

    // Damaged lines are skipped, the good ones kept.
    const std::string damaged =
        text + "x GW1 1 2\n9 GW1 1\n10 GW%2 1 2\n11 GW1 1 2 3\n12 GW1 a 2\n";
    const std::vector<parked_report> kept = parse_journal_text(damaged, &bad);
    EXPECT_EQ(bad, 5u);
    EXPECT_EQ(kept.size(), 2u);
}

size_t lines_of(const std::string& path) {
    const std::string text = read_whole(path).value_or("");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Draining: an entry whose very report went through leaves the file once a quarter of the
// file's entries are gone; a newer report of such a session, or a park, is written at once.
TEST(ReportJournal, ADrainRewritesTheFileOnceAQuarterHasGone) {
    temp_dir dir;
    const std::string path = dir.file("uploader.reports");
    report_journal j(path);
    for (int i = 1; i <= 8; ++i) {
        j.park("K" + std::to_string(i), 1000, 60000);
    }
    ASSERT_EQ(j.save_if_dirty(), "");
    ASSERT_EQ(lines_of(path), 9u);

    j.accepted("K1", 1000, 60000);
    EXPECT_TRUE(j.dirty());
    EXPECT_EQ(j.save_if_dirty(), "");
    EXPECT_EQ(lines_of(path), 9u) << "one of eight gone: not yet";
    j.accepted("K2", 1000, 60000);
    EXPECT_EQ(j.save_if_dirty(), "");
    EXPECT_EQ(lines_of(path), 7u) << "a quarter gone";
    EXPECT_FALSE(j.dirty());

    // K3's parked report went through, then a newer one of its session: the old line must go
    // now, or a crash would send it after the newer one.
    j.accepted("K3", 1000, 60000);
    j.accepted("K3", 1000, 120000);
    EXPECT_EQ(j.save_if_dirty(), "");
    EXPECT_EQ(lines_of(path), 6u);
    j.accepted("K4", 1000, 60000);
    j.park("K9", 1, 2);
    EXPECT_EQ(j.save_if_dirty(), "");
    EXPECT_EQ(read_whole(path).value_or("").find(" K4 "), std::string::npos);
    EXPECT_NE(read_whole(path).value_or("").find(" K9 "), std::string::npos);
    for (const std::string k : {"K5", "K6", "K7", "K8"}) {
        j.accepted(k, 1000, 60000);
    }
    j.accepted("K9", 1, 2);
    EXPECT_EQ(j.save_if_dirty(), "");
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the last one gone: the file goes";
}

// A journal the daemon cannot read whole: a link (neither read nor followed), a directory, a
// FIFO (not waited on) and a file over the size limit.
struct unloadable_case {
    const char* what;
    std::function<void(const std::string& path, const std::string& target)> plant;
    mode_t kind;
};

TEST(ReportJournal, AJournalThatCannotBeLoadedIsKeptAndTheReportsGoBesideIt) {
    const std::string journal = "segment-uploader report journal 1\n1 K 1 2\n";
    const std::vector<unloadable_case> cases = {
        {"link",
         [](const std::string& path, const std::string& target) {
             ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
         },
         S_IFLNK},
        {"directory",
         [](const std::string& path, const std::string&) {
             ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
             std::ofstream(path + "/inside") << "x";
         },
         S_IFDIR},
        {"fifo",
         [](const std::string& path, const std::string&) {
             ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         },
         S_IFIFO},
        {"over 64 MiB",
         [&](const std::string& path, const std::string&) {
             std::ofstream(path) << journal;
             ASSERT_EQ(truncate(path.c_str(), 64 * 1024 * 1024 + 1), 0);
         },
         S_IFREG},
    };
    for (const unloadable_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        const std::string path = dir.file("uploader.reports");
        const std::string target = dir.file("elsewhere");
        std::ofstream(target) << journal;
        c.plant(path, target);
        struct stat before;
        ASSERT_EQ(lstat(path.c_str(), &before), 0);

        report_journal j(path);
        const std::vector<std::string> problems = j.load();
        ASSERT_EQ(problems.size(), 2u);
        EXPECT_NE(problems[0].find(path), std::string::npos) << problems[0];
        EXPECT_EQ(problems[1], path + " is kept as it is; reports are parked in " + path + ".2");
        EXPECT_EQ(j.size(), 0u);
        j.park("K9", 1, 2);
        EXPECT_EQ(j.save_if_dirty(), "");
        j.park("K8", 1, 2);
        j.accepted("K9", 1, 2);
        EXPECT_EQ(j.save_if_dirty(), "");

        struct stat after;
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "neither replaced nor removed";
        EXPECT_EQ(after.st_mode & S_IFMT, c.kind);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(read_whole(target).value_or(""), journal) << "untouched";
        EXPECT_EQ(read_whole(path + ".2").value_or(""),
                  "segment-uploader report journal 1\n2 K8 1 2\n");

        // The next start finds the reports beside it again.
        report_journal next(path);
        EXPECT_EQ(next.load().size(), 2u);
        EXPECT_EQ(next.path(), path + ".2");
        EXPECT_EQ(sessions(next), "K8/1=2 ");
    }
}

// Once the journal can be loaded again (or is gone), what an earlier run parked beside it is
// taken over, and the file beside it goes once the journal holds its reports.
TEST(ReportJournal, ReportsParkedBesideAJournalAreTakenBackOnceItLoads) {
    temp_dir dir;
    const std::string path = dir.file("uploader.reports");
    const std::string beside = path + ".2";
    std::ofstream(path) << "segment-uploader report journal 1\n7 K1 1 3\n";
    std::ofstream(beside) << "segment-uploader report journal 1\n1 K2 1 2\n1 K1 1 5\n";
    {
        report_journal j(path);
        EXPECT_EQ(j.load(), std::vector<std::string>{"2 parked reports taken over from " + beside});
        EXPECT_EQ(j.path(), path);
        EXPECT_EQ(sessions(j), "K1/1=5 K2/1=2 ");
        EXPECT_EQ(j.save_if_dirty(), "");
        EXPECT_NE(access(beside.c_str(), F_OK), 0) << "its reports are in the journal now";
    }
    report_journal again(path);
    EXPECT_TRUE(again.load().empty());
    EXPECT_EQ(sessions(again), "K1/1=5 K2/1=2 ");

    // The journal removed by hand: the file beside it is taken over all the same.
    ASSERT_EQ(unlink(path.c_str()), 0);
    std::ofstream(beside) << "segment-uploader report journal 1\n1 K3 1 2\n";
    report_journal third(path);
    EXPECT_EQ(third.load(), std::vector<std::string>{"1 parked reports taken over from " + beside});
    EXPECT_EQ(third.save_if_dirty(), "");
    EXPECT_EQ(read_whole(path).value_or(""), "segment-uploader report journal 1\n1 K3 1 2\n");
    EXPECT_NE(access(beside.c_str(), F_OK), 0);
}

TEST(ReportJournal, WithNoUsableFileReportsStayInMemoryAndNothingIsWritten) {
    temp_dir dir;
    const std::string path = dir.file("uploader.reports");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    for (int n = 2; n <= 9; ++n) {
        ASSERT_EQ(mkdir((path + "." + std::to_string(n)).c_str(), 0700), 0);
    }
    report_journal j(path);
    const std::vector<std::string> problems = j.load();
    ASSERT_FALSE(problems.empty());
    EXPECT_EQ(problems.back(),
              "no file beside " + path + " can be used; parked reports are kept in memory only");
    EXPECT_FALSE(j.writable());
    j.park("K", 1, 2);
    EXPECT_EQ(j.save_if_dirty(), "");
    EXPECT_EQ(j.size(), 1u);
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
}

// Numbers a hand, a fault or an attacker may put in the file: the sequence numbers are numbered
// anew (the largest one read can never make the next one unreadable), and negative or absurd
// times are skipped as unreadable.
TEST(ReportJournal, HostileNumbersAreRenumberedOrSkipped) {
    temp_dir dir;
    const std::string path = dir.file("uploader.reports");
    std::ofstream(path) << "segment-uploader report journal 1\n"
                           "9223372036854775807 HUGE 1000 2000\n"
                           "5 OLD 1000 2000\n"
                           "6 NEGSTART -1 2000\n"
                           "7 NEGDUR 1000 -60000\n"
                           "8 FAR 253402300800000 2000\n"
                           "9 LONG 1000 253402300800000\n"
                           "10 EDGE 253402300799999 0\n"
                           "9223372036854775808 OVER 1000 2000\n";
    {
        report_journal j(path);
        const std::vector<std::string> problems = j.load();
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0], "5 unreadable lines in " + path + " skipped");
        EXPECT_EQ(sessions(j), "OLD/1000=2000 EDGE/253402300799999=0 HUGE/1000=2000 ");
        j.park("NEW", 1000, 2000);
        EXPECT_EQ(j.save_if_dirty(), "");
    }
    EXPECT_EQ(read_whole(path).value_or(""),
              "segment-uploader report journal 1\n1 OLD 1000 2000\n"
              "2 EDGE 253402300799999 0\n3 HUGE 1000 2000\n4 NEW 1000 2000\n");
    report_journal again(path);
    EXPECT_TRUE(again.load().empty());
    EXPECT_EQ(again.size(), 4u) << "the report parked after the largest number is read back";
}

}  // namespace
