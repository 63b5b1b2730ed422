// Tests of the report journal: one entry per session and never a shorter one over a longer,
// oldest first, the file replaced whole with mode 0600, read back by the next process, odd
// device keys, damaged lines and a journal path that is a link.
#include "pipeline/report_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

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
    TempDir dir;
    const std::string path = dir.file("uploader.reports");
    {
        report_journal j(path);
        EXPECT_EQ(j.load(), "");
        EXPECT_EQ(j.size(), 0u);
        EXPECT_EQ(j.park("K1", 1000, 60000), "");
        EXPECT_EQ(j.park("K2", 5000, 2000), "");
        EXPECT_EQ(j.park("K1", 1000, 120000), "") << "the newer report of the session";
        EXPECT_EQ(j.park("K1", 1000, 60000), "") << "an older one never replaces it";
        EXPECT_EQ(sessions(j), "K2/5000=2000 K1/1000=120000 ");
        EXPECT_EQ(j.size(), 2u);

        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "nothing left aside";
    }
    report_journal again(path);
    EXPECT_EQ(again.load(), "");
    EXPECT_EQ(sessions(again), "K2/5000=2000 K1/1000=120000 ");

    // An accepted report that carries less leaves the parked one; one that carries as much or
    // more ends it. The file goes with the last entry.
    EXPECT_EQ(again.accepted("K1", 1000, 60000), "");
    EXPECT_EQ(again.size(), 2u);
    EXPECT_EQ(again.accepted("K1", 1000, 180000), "");
    EXPECT_EQ(again.accepted("K2", 5000, 2000), "");
    EXPECT_EQ(again.size(), 0u);
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    // Parked after a restart: newer than everything read back.
    report_journal third(path);
    EXPECT_EQ(third.park("K3", 1, 2), "");
    EXPECT_EQ(third.park("K4", 1, 2), "");
    report_journal fourth(path);
    EXPECT_EQ(fourth.load(), "");
    EXPECT_EQ(fourth.park("K5", 1, 2), "");
    EXPECT_EQ(sessions(fourth), "K3/1=2 K4/1=2 K5/1=2 ");
}

TEST(ReportJournal, TextHoldsOnlyKeysAndTimesAndReadsBackOddKeys) {
    const std::string odd = "GW 0%1\n\x01\xff";
    const std::vector<parked_report> entries = {{3, "GW011", 1700000000000, 60000},
                                                {7, odd, -5, 4294967296}};
    const std::string text = journal_text(entries);
    EXPECT_EQ(text,
              "segment-uploader report journal 1\n3 GW011 1700000000000 60000\n"
              "7 GW%200%251%0A%01%FF -5 4294967296\n");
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

TEST(ReportJournal, ALinkInItsPlaceIsNeitherReadNorFollowed) {
    TempDir dir;
    const std::string path = dir.file("uploader.reports");
    const std::string target = dir.file("elsewhere");
    std::ofstream(target) << "segment-uploader report journal 1\n1 K 1 2\n";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    report_journal j(path);
    EXPECT_NE(j.load(), "");
    EXPECT_EQ(j.size(), 0u);
    EXPECT_EQ(j.park("K9", 1, 2), "");
    EXPECT_EQ(read_whole_file(target), "segment-uploader report journal 1\n1 K 1 2\n")
        << "untouched";
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was replaced, not written through";
}

}  // namespace
