// Odd entries in the recording directory, placed for the daemon to find or changed under it
// between its listing and its upload: a directory and a FIFO named like segments, a zero-byte
// segment, names with bytes that are not UTF-8 and names of 255 bytes, files removed or
// replaced while the daemon is busy with a slow upload of an earlier file. No crash, nothing
// lost, and the other files of the same pass are uploaded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/reliability_stage.h"

namespace reliability_e2e {
namespace {

// A candidate name of exactly 255 bytes (the longest a file name may be): the device key
// ends at the first dot, so the rest of the name is free.
std::string longest_name(const std::string& seg) {
    return seg + "." + std::string(255 - seg.size() - 1, 'p');
}

TEST_F(ReliabilityTest, OddEntriesNeitherStopThePassNorGetLost) {
    stage_channel c{"ODD", "1", "121"};
    reliability_stage& s = stage({c});
    const auto seg = [](int i) { return segment(T0 + i * kMin, T0 + (i + 1) * kMin, "ODD1"); };

    const std::string dir_entry = seg(0);
    const std::string fifo_entry = seg(1);
    ASSERT_EQ(mkdir(s.daemon().file(dir_entry).c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(s.daemon().file(fifo_entry).c_str(), 0644), 0);
    const std::string empty = seg(2);
    const std::string not_utf8 = seg(3) + ".\xff\xfe\x80\xc3(";
    const std::string longest = longest_name(seg(4));
    const std::string longest_unknown = longest_name(segment(T0, T0 + kMin, "NOBODY9"));
    ASSERT_EQ(longest.size(), 255u);
    s.write_bytes(empty, "");
    s.write(not_utf8);
    s.write(longest);
    s.write(longest_unknown);
    const std::string plain = seg(5);
    s.write(plain);

    ASSERT_TRUE(s.wait_gone({empty, not_utf8, longest, plain}));
    // Left alone by every pass, and said so once, not at every pass.
    const std::string left_alone = "not a regular file, left alone: ";
    ASSERT_TRUE(eventually([&] {
        const std::string out = s.output();
        return count_of(out, left_alone + dir_entry + "\n") == 1 &&
               count_of(out, left_alone + fifo_entry + "\n") == 1;
    }));
    ASSERT_TRUE(s.wait_passes(3));
    EXPECT_EQ(count_of(s.output(), left_alone + dir_entry + "\n"), 1u);
    EXPECT_EQ(count_of(s.output(), left_alone + fifo_entry + "\n"), 1u);
    EXPECT_TRUE(s.daemon().running());
    EXPECT_TRUE(is_kind(s.daemon().file(dir_entry), S_IFDIR));
    EXPECT_TRUE(is_kind(s.daemon().file(fifo_entry), S_IFIFO));
    EXPECT_TRUE(s.present(longest_unknown)) << "its channel is unknown";
    const std::vector<local_cloud_record> uploads = s.cloud().records("upload");
    EXPECT_TRUE(s.stored_of(uploads, dir_entry).empty());
    EXPECT_TRUE(s.stored_of(uploads, fifo_entry).empty());
    EXPECT_TRUE(s.cloud().records("upload").size() >= 4u);
    // The rest of an odd name after the device key never reaches the object key.
    for (const std::string& n : {not_utf8, longest}) {
        const std::vector<local_cloud_record> stored = s.stored_of(uploads, n);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].key.size() - stored[0].key.rfind(".ts"), 3u) << stored[0].key;
    }
    const std::vector<local_cloud_record> stored_empty = s.stored_of(uploads, empty);
    ASSERT_EQ(stored_empty.size(), 1u);
    EXPECT_EQ(stored_empty[0].size, 0);
    ASSERT_TRUE(eventually([&] { return s.reports_of("ODD1").size() == 4; }));
}

// With every upload slowed down, the test changes the directory under the daemon once it has
// listed the files and is busy with the first of them.
TEST_F(ReliabilityTest, FilesChangedBetweenListingAndUploadAreLeftAndThePassGoesOn) {
    stage_channel c{"CHG", "1", "131"};
    reliability_stage& s = stage({c});
    ASSERT_TRUE(s.cloud().control("upload delay=600,always"));
    std::vector<std::string> names;
    for (int i = 0; i < 9; ++i) {
        names.push_back(segment(T0 + i * kMin, T0 + (i + 1) * kMin, "CHG1"));
    }
    // Written under hidden names, then renamed in one quick run so one listing sees them all.
    const size_t mark = s.output().size();
    for (const std::string& n : names) {
        s.daemon().write_file(".hold-" + n, ts_payload(n));
    }
    for (const std::string& n : names) {
        ASSERT_EQ(std::rename(s.daemon().file(".hold-" + n).c_str(), s.daemon().file(n).c_str()),
                  0);
    }
    std::string first;
    ASSERT_TRUE(eventually([&] {
        const std::string out = s.output().substr(mark);
        for (const std::string& n : names) {
            if (out.find("ts  " + n + "\n") != std::string::npos) {
                first = n;
                return true;
            }
        }
        return false;
    }));

    // Every file but the one being uploaded: three kept for the daemon, the others removed,
    // replaced by a directory or by a FIFO of the same name.
    s.adopt(first, ts_payload(first));
    std::vector<std::string> kept = {first}, replaced;
    int changed = 0;
    for (const std::string& n : names) {
        if (n == first) {
            continue;
        }
        const std::string path = s.daemon().file(n);
        s.adopt(n, ts_payload(n));
        switch (changed++ % 4) {
            case 0:
                kept.push_back(n);
                continue;
            case 1:
                ASSERT_EQ(std::remove(path.c_str()), 0);
                s.forget(n);
                break;
            case 2:
                ASSERT_EQ(std::remove(path.c_str()), 0);
                ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
                s.forget(n);
                replaced.push_back(n);
                break;
            case 3:
                ASSERT_EQ(std::remove(path.c_str()), 0);
                ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
                s.forget(n);
                replaced.push_back(n);
                break;
        }
    }
    ASSERT_TRUE(s.wait_gone(kept, 60s));
    ASSERT_TRUE(s.cloud().control("clear"));
    EXPECT_TRUE(s.daemon().running());
    const std::vector<local_cloud_record> uploads = s.cloud().records("upload");
    for (const std::string& n : names) {
        const bool was_kept = std::find(kept.begin(), kept.end(), n) != kept.end();
        EXPECT_EQ(s.stored_of(uploads, n).size(), was_kept ? 1u : 0u) << n;
    }
    for (const std::string& n : replaced) {
        EXPECT_TRUE(s.present(n)) << n << " is not the daemon's to remove";
    }
    // The removed files were tried in the pass that listed them and failed; the ones replaced
    // by a directory or a FIFO were left alone in it (the pass may still be on its way there).
    EXPECT_TRUE(eventually([&] {
        const std::string since = s.output().substr(mark);
        return lines_with(since, "upload ts ret:-").size() +
                   lines_with(since, "not a regular file, left alone: ").size() >=
               6u;
    }));
    ASSERT_TRUE(eventually([&] { return s.reports_of("CHG1").size() == kept.size(); }));
}

}  // namespace
}  // namespace reliability_e2e
