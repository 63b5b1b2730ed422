// What a member of the recorder's group may plant in the shared directory, through the real
// daemon, a real MariaDB and the local cloud (the tests run as root and give the planted files
// to another uid, as a member's would be): journals of another owner or that others may write,
// beside the executable where earlier versions kept them, are neither read nor removed, and
// none of their reports goes out; the journal lives in a state directory only the daemon's
// account may enter, and one made by someone else is not used; a settings file that is not
// the account's own, a link or a FIFO makes the daemon refuse to start at once; a URL with a
// path or a query is refused at start-up; and the passed-over notices follow the directory
// during a store outage too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/reliability_stage.h"

namespace reliability_e2e {
namespace {

// A uid of no account here, standing in for a member of the directory's group.
constexpr uid_t kMember = 4242;

stage_options unstarted(std::vector<stage_channel> channels) {
    stage_options options;
    options.channels = std::move(channels);
    options.ready = Ready::kSignalHandlers;
    options.start = false;
    return options;
}

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

TEST_F(ReliabilityTest, PlantedJournalsAreNeitherReadNorRemovedAndTheJournalIsPrivate) {
    const stage_channel c{"PJ", "1", "211"};
    reliability_stage& s = stage(unstarted({c}));
    const std::string old_journal = s.daemon().exe_path() + ".reports";
    // A session that never was: a member's journal beside the executable (of its owner), and
    // one beside it that the group may write.
    struct planted {
        std::string path;
        uid_t owner;
        mode_t mode;
    };
    const std::vector<planted> files = {{old_journal, kMember, 0644},
                                        {old_journal + ".2", 0, 0664}};
    for (const planted& p : files) {
        std::ofstream(p.path) << "segment-uploader report journal 1\n1 PJ1 4102444800000 "
                                 "4233600000\n";
        ASSERT_EQ(chown(p.path.c_str(), p.owner, 0), 0);
        ASSERT_EQ(chmod(p.path.c_str(), p.mode), 0);
    }
    s.start_daemon();
    for (const planted& p : files) {
        const std::string owner = p.owner == 0 ? "root" : "uid " + std::to_string(p.owner);
        EXPECT_TRUE(s.wait_output("report journal: " + p.path + " is owned by " + owner +
                                  " with mode " + mode_text(p.mode) +
                                  ", not root's alone: left alone and not read; remove it\n"))
            << p.path;
    }
    // A real segment goes up and is reported; nothing of the planted session does.
    const std::string name = segment(T0, T0 + kMin, "PJ1");
    s.write(name);
    ASSERT_TRUE(s.wait_gone({name}));
    ASSERT_TRUE(eventually([&] { return s.reports_of("PJ1").size() == 1; }));
    ASSERT_TRUE(s.wait_passes(4));
    const std::vector<local_cloud_record> reports = s.reports_of("PJ1");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].numbers.at("start"), T0);
    for (const planted& p : files) {
        struct stat st;
        EXPECT_EQ(lstat(p.path.c_str(), &st), 0) << p.path << " removed";
    }
    // The journal is in the state directory, which only the daemon's account may enter.
    struct stat st;
    ASSERT_EQ(lstat((s.daemon().exe_path() + ".state").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat((s.daemon().exe_path() + ".state/reports").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A journal an earlier version left beside the executable, the daemon's own, is taken over
// once into the state directory and removed.
TEST_F(ReliabilityTest, AnEarlierVersionsJournalIsTakenOverOnce) {
    const stage_channel c{"MJ", "1", "212"};
    reliability_stage& s = stage(unstarted({c}));
    const std::string old_journal = s.daemon().exe_path() + ".reports";
    std::ofstream(old_journal) << "segment-uploader report journal 1\n1 MJ1 " << T0 << " 60000\n";
    ASSERT_EQ(chmod(old_journal.c_str(), 0600), 0);
    s.start_daemon();
    ASSERT_TRUE(s.wait_output("report journal: 1 reports due taken over from " + old_journal));
    ASSERT_TRUE(eventually([&] { return s.reports_of("MJ1").size() == 1; }));
    EXPECT_EQ(s.reports_of("MJ1")[0].numbers.at("tvd"), 60000);
    EXPECT_TRUE(eventually([&] { return access(old_journal.c_str(), F_OK) != 0; }));
}

// A state directory someone else made, or others may enter, is not used: the reports are kept
// in memory, and the uploads go on.
TEST_F(ReliabilityTest, AStateDirectoryOfAnotherOwnerIsNotUsed) {
    const stage_channel c{"SD", "1", "213"};
    reliability_stage& s = stage(unstarted({c}));
    const std::string dir = s.daemon().exe_path() + ".state";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), kMember, 0), 0);
    s.start_daemon();
    ASSERT_TRUE(s.wait_output("report journal: the state directory " + dir +
                              " is owned by uid 4242 with mode 0700, not root's alone: left "
                              "alone; remove it, or chown root " +
                              dir + " and chmod 700 " + dir +
                              "; reports are kept in memory only\n"));
    const std::string name = segment(T0, T0 + kMin, "SD1");
    s.write(name);
    ASSERT_TRUE(s.wait_gone({name}));
    EXPECT_TRUE(eventually([&] { return s.reports_of("SD1").size() == 1; }));
    EXPECT_NE(access((dir + "/reports").c_str(), F_OK), 0);
}

// While the store fails, names that come and go are forgotten once they are gone: the same
// name planted again is announced again, so the notices hold only what the directory holds.
TEST_F(ReliabilityTest, NoticesFollowTheDirectoryDuringAStoreOutage) {
    const stage_channel c{"NO", "1", "214"};
    stage_options options = unstarted({c});
    options.retry_max_seconds = 1;
    options.upload_settings = "LISTING_SECONDS=1\n";
    reliability_stage& s = stage(std::move(options));
    ASSERT_TRUE(s.cloud().control("upload status=503,always"));
    s.start_daemon();
    const std::string waiting = segment(T0, T0 + kMin, "NO1");
    s.write(waiting);
    const std::string planted = segment(T0, T0 + kMin, "UNKNOWN9");
    const std::string announced = "passed over " + planted + ": channel unknown\n";
    for (size_t round = 1; round <= 2; ++round) {
        s.write(planted);
        ASSERT_TRUE(eventually([&] { return count_of(s.output(), announced) == round; }))
            << "round " << round;
        ASSERT_EQ(unlink(s.daemon().file(planted).c_str()), 0);
        s.forget(planted);
        // Two more tries of the store and three more ticks: a listing since no longer met
        // the name.
        const size_t tries = count_of(s.output(), "upload ts ret:");
        ASSERT_TRUE(
            eventually([&] { return count_of(s.output(), "upload ts ret:") >= tries + 2; }));
        ASSERT_TRUE(s.wait_passes(3));
    }
    ASSERT_TRUE(s.cloud().control("clear"));
    ASSERT_TRUE(s.wait_gone({waiting}));
}

// A settings file the daemon may not trust makes it refuse to start, at once, with one line.
TEST(PlantedSettings, ASettingsFileThatIsNotTheAccountsOwnIsRefusedAtStart) {
    struct settings_case {
        const char* what;
        std::function<void(const std::string& path)> plant;
        std::string expected;  // after the path
    };
    const std::vector<settings_case> cases = {
        {"another owner",
         [](const std::string& path) {
             std::ofstream(path) << "[STORAGE]\nBUCKET=planted\n";
             ASSERT_EQ(chown(path.c_str(), kMember, 0), 0);
         },
         " is owned by uid 4242 with mode 0644: refused"},
        {"writable by the group",
         [](const std::string& path) {
             std::ofstream(path) << "[STORAGE]\nBUCKET=planted\n";
             ASSERT_EQ(chmod(path.c_str(), 0664), 0);
         },
         " is owned by root with mode 0664: refused"},
        {"a link",
         [](const std::string& path) {
             std::ofstream(path + ".real") << "[STORAGE]\nBUCKET=planted\n";
             ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
         },
         " is a symbolic link: refused"},
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         " is not a regular file: refused"},
        {"a URL with a path and a query",
         [](const std::string& path) {
             std::ofstream(path) << "[CLOUD]\nDEVICE_API_URL=http://u:pa55word@127.0.0.1:9/v?s=1\n";
         },
         ""},
    };
    for (const settings_case& c : cases) {
        SCOPED_TRACE(c.what);
        daemon_process d;
        const std::string path = d.file("configstorage.ini");
        c.plant(path);
        d.start();
        const auto status = d.wait_exit(10s);
        ASSERT_TRUE(status.has_value()) << "blocked at start-up";
        EXPECT_TRUE(exited_with(status, 1)) << d.output();
        const std::string expected =
            c.expected.empty()
                ? "[CLOUD] DEVICE_API_URL = http://127.0.0.1:9/v?s=1 has a path and a query, "
                  "which is not allowed: give scheme, host and port only; exiting\n"
                : path + c.expected;
        EXPECT_NE(d.output().find(expected), std::string::npos) << d.output();
        EXPECT_EQ(d.output().find("planted"), std::string::npos) << "obeyed";
        EXPECT_EQ(d.output().find("pa55word"), std::string::npos) << "a password printed";
    }
}

}  // namespace
}  // namespace reliability_e2e
