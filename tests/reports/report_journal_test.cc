// Tests of the report journal: bookings, acceptances and parked reports read back by the next
// process (channels' sessions included), one due report per session and never a shorter one
// over a longer, records that hold no secret and are checked by their checksum, a record torn
// at any byte, compaction once the file has doubled, journals of the first version, and
// journals that cannot be loaded (kept as they are, the reports parked beside them).
#include "reports/report_journal.h"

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

// Books a segment that makes the session (key, start) as long as total, and makes it durable.
uint64_t book(report_journal& j, const std::string& key, int64_t start, int64_t total,
              journal_log* log = nullptr) {
    std::string problem;
    const uint64_t ticket = j.booked(key, tssegmentinfo{start, start + 1, total}, start + total - 1,
                                     start + total, &problem);
    EXPECT_EQ(problem, "");
    if (log != nullptr && ticket != 0) {
        EXPECT_EQ(log->make_durable(ticket), "");
    }
    return ticket;
}

TEST(ReportJournal, BookingsAndAcceptancesAreReadBackByTheNextProcess) {
    temp_dir dir;
    const std::string path = dir.file("uploader.reports");
    {
        journal_log log;
        report_journal j(path, &log);
        EXPECT_TRUE(j.load().empty());
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "nothing written before the first booking";
        book(j, "K1", 1000, 60000, &log);
        book(j, "K2", 5000, 2000, &log);
        book(j, "K1", 1000, 120000, &log);  // the session grew
        j.accepted("K1", 1000, 60000);      // an older report: the newer one is still due
        j.accepted("K2", 5000, 2000);
        book(j, "K3", 7000, 3000, &log);
        j.park("K3", 7000, 3000);  // its fresh report failed
        EXPECT_EQ(sessions(j), "K3/7000=3000 ");
        EXPECT_EQ(j.due(), 2u);

        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "nothing left aside";
        const std::string text = read_whole(path).value_or("");
        // The first booking writes the file whole (header, channel, its booked segment, due
        // report), then each change appends one line: three bookings and one acceptance.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8) << text;
    }
    journal_log log;
    report_journal again(path, &log);
    EXPECT_TRUE(again.load().empty());
    // Every report still due after a crash is parked, with its session's latest total.
    EXPECT_EQ(sessions(again), "K1/1000=120000 K3/7000=3000 ");
    const std::map<std::string, journal_channel>& channels = again.channels();
    ASSERT_EQ(channels.size(), 3u);
    EXPECT_EQ(channels.at("K1").session.start, 1000);
    EXPECT_EQ(channels.at("K1").session.end, 1001);
    EXPECT_EQ(channels.at("K1").session.duration, 120000);
    EXPECT_EQ(channels.at("K1").segment_start, 1000 + 120000 - 1);
    // The segments each channel booked last, through the compaction and the appends.
    EXPECT_EQ(channels.at("K1").recent,
              (std::vector<std::pair<int64_t, int64_t>>{{60999, 61000}, {120999, 121000}}));
    EXPECT_EQ(channels.at("K2").session.duration, 2000);

    // Acceptances after the restart are appended to the same file and read back too.
    again.accepted("K1", 1000, 120000);
    EXPECT_EQ(log.flush_all(), "");
    journal_log third_log;
    report_journal third(path, &third_log);
    EXPECT_TRUE(third.load().empty());
    EXPECT_EQ(sessions(third), "K3/7000=3000 ");
    EXPECT_EQ(third.channels().size(), 3u) << "the sessions stay when no report is due";
}

TEST(ReportJournal, RecordsHoldOnlyKeysAndTimesAndTheirChecksumsAreChecked) {
    const std::string odd = "GW 0%1\n\x01\xff";
    journal_record b;
    b.type = 'B';
    b.device_key = odd;
    b.session_start = 1700000000000;
    b.session_end = 1700000060000;
    b.total = 4294967296;
    b.segment_start = 1700000060000;
    b.segment_end = 1700000120000;
    const std::string line = journal_line(b);
    EXPECT_EQ(line.rfind("B GW%200%251%0A%01%FF 1700000000000 1700000060000 4294967296 ", 0), 0u)
        << line;
    EXPECT_LT(line.size(), 128u);
    const std::string text = std::string(kJournalHeader) + "\n" + line;
    journal_read read = read_journal_records(text);
    ASSERT_EQ(read.records.size(), 1u);
    EXPECT_EQ(read.records[0].device_key, odd);
    EXPECT_EQ(read.records[0].total, 4294967296);
    EXPECT_EQ(read.records[0].segment_end, 1700000120000);

    // Damaged lines in the middle are skipped and counted, the good ones kept.
    std::string flipped = line;
    flipped[10] = flipped[10] == '1' ? '2' : '1';
    journal_record f;
    f.type = 'F';
    f.device_key = "K";
    const std::string damaged = std::string(kJournalHeader) + "\n" + flipped +
                                "X K 1 2 00000000\nA K 1\nA K -1 2 abcdef01\n" + line +
                                journal_line(f);
    read = read_journal_records(damaged);
    EXPECT_EQ(read.bad_lines, 4u);
    EXPECT_FALSE(read.torn_tail);
    ASSERT_EQ(read.records.size(), 2u);
    EXPECT_EQ(read.records[1].type, 'F');
}

// A power cut in the middle of appending a record leaves any prefix of it: the records before
// it are kept, the cut one is dropped with one line, and the journal goes on after it.
TEST(ReportJournal, ARecordCutAtAnyByteIsDroppedAndTheRestKept) {
    temp_dir dir;
    const std::string path = dir.file("uploader.reports");
    std::string whole;
    size_t before_last = 0;
    {
        journal_log log;
        report_journal j(path, &log);
        j.load();
        book(j, "K1", 1000, 60000, &log);
        book(j, "K2", 2000, 60000, &log);
        before_last = read_whole(path).value_or("").size();
        book(j, "K1", 1000, 120000, &log);
        whole = read_whole(path).value_or("");
    }
    ASSERT_GT(whole.size(), before_last);
    for (size_t cut = before_last + 1; cut < whole.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        std::ofstream(path, std::ios::trunc | std::ios::binary) << whole.substr(0, cut);
        {
            journal_log log;
            report_journal j(path, &log);
            const std::vector<std::string> problems = j.load();
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0], "the last record of " + path +
                                       " was cut short (a crash while it was written), dropped");
            EXPECT_EQ(sessions(j), "K1/1000=60000 K2/2000=60000 ");
            book(j, "K3", 3000, 5, &log);  // appended after the cut is gone
        }
        journal_log log;
        report_journal j(path, &log);
        EXPECT_TRUE(j.load().empty());
        EXPECT_EQ(sessions(j), "K1/1000=60000 K2/2000=60000 K3/3000=5 ");
    }
}

// The file grows by appending; once it has doubled since its last full write it is written
// anew from the state, so a long run of bookings and acceptances keeps it small.
TEST(ReportJournal, TheFileIsCompactedOnceItHasDoubled) {
    temp_dir dir;
    const std::string path = dir.file("uploader.reports");
    journal_log log;
    report_journal j(path, &log);
    j.load();
    size_t largest = 0;
    for (int i = 0; i < 5000; ++i) {
        const std::string key = "K" + std::to_string(i % 8);
        const int64_t start = 1000 + (i / 80) * 600000;
        book(j, key, start, (i % 80 / 8 + 1) * 60000, &log);
        j.accepted(key, start, (i % 80 / 8 + 1) * 60000);
        largest = std::max(largest, read_whole(path).value_or("").size());
    }
    EXPECT_LT(largest, 40u * 1024) << "compacted, not grown with every booking";
    book(j, "K0", 99000000, 60000, &log);
    journal_log again_log;
    report_journal again(path, &again_log);
    EXPECT_TRUE(again.load().empty());
    EXPECT_EQ(sessions(again), "K0/99000000=60000 ");
    EXPECT_EQ(again.channels().size(), 8u);
}

TEST(ReportJournal, AFlagIsRecordedOnlyWhenItChanges) {
    temp_dir dir;
    const std::string path = dir.file("uploader.reports");
    journal_log log;
    report_journal j(path, &log);
    j.load();
    std::string problem;
    EXPECT_EQ(j.flag_read("K", false, &problem), 0u) << "the first record writes the file whole";
    const std::string first = read_whole(path).value_or("");
    EXPECT_EQ(j.flag_read("K", false, &problem), 0u);
    EXPECT_EQ(read_whole(path).value_or(""), first) << "unchanged: nothing written";
    EXPECT_NE(j.flag_read("K", true, &problem), 0u);
    EXPECT_EQ(problem, "");
    journal_log again_log;
    report_journal again(path, &again_log);
    again.load();
    EXPECT_EQ(again.channels().at("K").flag, 1);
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

        journal_log log;
        report_journal j(path, &log);
        const std::vector<std::string> problems = j.load();
        ASSERT_EQ(problems.size(), 2u);
        EXPECT_NE(problems[0].find(path), std::string::npos) << problems[0];
        EXPECT_EQ(problems[1], path + " is kept as it is; reports are parked in " + path + ".2");
        EXPECT_EQ(j.size(), 0u);
        book(j, "K9", 1, 2);
        book(j, "K8", 1, 2);
        j.accepted("K9", 1, 2);

        struct stat after;
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "neither replaced nor removed";
        EXPECT_EQ(after.st_mode & S_IFMT, c.kind);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(read_whole(target).value_or(""), journal) << "untouched";
        EXPECT_NE(read_whole(path + ".2").value_or("").find("B K8 "), std::string::npos);

        // The next start finds the reports beside it again.
        journal_log next_log;
        report_journal next(path, &next_log);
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
        journal_log log;
        report_journal j(path, &log);
        EXPECT_EQ(j.load(), std::vector<std::string>{"2 parked reports taken over from " + beside});
        EXPECT_EQ(j.path(), path);
        EXPECT_EQ(sessions(j), "K1/1=5 K2/1=2 ");
        EXPECT_NE(access(beside.c_str(), F_OK), 0) << "its reports are in the journal now";
    }
    journal_log log;
    report_journal again(path, &log);
    EXPECT_TRUE(again.load().empty());
    EXPECT_EQ(sessions(again), "K1/1=5 K2/1=2 ");

    // The journal removed by hand: the file beside it is taken over all the same.
    ASSERT_EQ(unlink(path.c_str()), 0);
    std::ofstream(beside) << "segment-uploader report journal 1\n1 K3 1 2\n";
    journal_log third_log;
    report_journal third(path, &third_log);
    EXPECT_EQ(third.load(), std::vector<std::string>{"1 parked reports taken over from " + beside});
    EXPECT_EQ(read_whole(path).value_or(""), journal_text({{1, "K3", 1, 2}}));
    EXPECT_NE(access(beside.c_str(), F_OK), 0);
}

TEST(ReportJournal, WithNoUsableFileReportsStayInMemoryAndNothingIsWritten) {
    temp_dir dir;
    const std::string path = dir.file("uploader.reports");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    for (int n = 2; n <= 9; ++n) {
        ASSERT_EQ(mkdir((path + "." + std::to_string(n)).c_str(), 0700), 0);
    }
    journal_log log;
    report_journal j(path, &log);
    const std::vector<std::string> problems = j.load();
    ASSERT_FALSE(problems.empty());
    EXPECT_EQ(problems.back(),
              "no file beside " + path + " can be used; parked reports are kept in memory only");
    EXPECT_FALSE(j.writable());
    EXPECT_EQ(book(j, "K", 1, 2), 0u) << "nothing to wait for";
    j.park("K", 1, 2);
    EXPECT_EQ(j.size(), 1u);
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
}

// A journal of the first version, with numbers a hand, a fault or an attacker may put in it:
// its reports are read in the order of their numbers, negative or absurd times are skipped as
// unreadable, and the file is written anew in this version.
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
        journal_log log;
        report_journal j(path, &log);
        const std::vector<std::string> problems = j.load();
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0], "5 unreadable lines in " + path + " skipped");
        EXPECT_EQ(sessions(j), "OLD/1000=2000 EDGE/253402300799999=0 HUGE/1000=2000 ");
        book(j, "NEW", 1000, 2000);
    }
    EXPECT_EQ(read_whole(path).value_or("").rfind(kJournalHeader, 0), 0u) << "this version";
    journal_log log;
    report_journal again(path, &log);
    EXPECT_TRUE(again.load().empty());
    EXPECT_EQ(sessions(again),
              "OLD/1000=2000 EDGE/253402300799999=0 HUGE/1000=2000 NEW/1000=2000 ");
}

}  // namespace

namespace {

// Journal files an earlier layout kept elsewhere are taken over when they are the account's
// own and no one else may change them, and removed once their records are written here; one
// of another owner, or that others may write, is left alone and not read.
TEST(ReportJournal, EarlierFilesAreTakenOverOnlyWhenTheyAreTheAccountsOwn) {
    temp_dir dir;
    const std::string path = dir.file("state-reports");
    const std::string own = dir.file("uploader.reports");
    const std::string foreign = dir.file("uploader.reports.2");
    const std::string writable = dir.file("uploader.reports.3");
    std::ofstream(own) << "segment-uploader report journal 1\n1 K1 1000 60000\n";
    std::ofstream(foreign) << "segment-uploader report journal 1\n1 EVIL 4102444800000 1\n";
    std::ofstream(writable) << "segment-uploader report journal 1\n1 EVIL2 1 1\n";
    ASSERT_EQ(chown(foreign.c_str(), 4242, 0), 0);
    ASSERT_EQ(chmod(writable.c_str(), 0666), 0);
    journal_log log;
    report_journal j(path, &log, {own, foreign, writable});
    const std::vector<std::string> problems = j.load();
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0], "1 reports due taken over from " + own);
    EXPECT_EQ(problems[1], foreign +
                               " is owned by uid 4242 with mode 0644, not root's alone: left "
                               "alone and not read; remove it");
    EXPECT_NE(problems[2].find(writable + " is owned by root with mode 0666"), std::string::npos);
    EXPECT_EQ(sessions(j), "K1/1000=60000 ");
    EXPECT_NE(access(own.c_str(), F_OK), 0) << "taken over and removed";
    EXPECT_EQ(access(foreign.c_str(), F_OK), 0) << "left alone";
    EXPECT_EQ(access(writable.c_str(), F_OK), 0) << "left alone";
    journal_log again_log;
    report_journal again(path, &again_log);
    EXPECT_TRUE(again.load().empty());
    EXPECT_EQ(sessions(again), "K1/1000=60000 ");
}

// However large a journal is, a load holds at most kMaxDueReports reports due: the oldest.
TEST(ReportJournal, ALoadKeepsAtMostTheCapOfReportsDueTheOldestFirst) {
    temp_dir dir;
    const std::string path = dir.file("uploader.reports");
    std::vector<parked_report> many;
    for (size_t i = 0; i < kMaxDueReports + 5; ++i) {
        many.push_back({i + 1, "K", static_cast<int64_t>(1000 + i), 60000});
    }
    std::ofstream(path) << journal_text(many);
    journal_log log;
    report_journal j(path, &log);
    const std::vector<std::string> problems = j.load();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0],
              "more than 100000 reports due: the oldest are kept, 5 newer ones "
              "dropped");
    ASSERT_EQ(j.size(), kMaxDueReports);
    EXPECT_EQ(j.entries().front().session_start, 1000);
    EXPECT_EQ(j.entries().back().session_start, static_cast<int64_t>(1000 + kMaxDueReports - 1));
}

}  // namespace
