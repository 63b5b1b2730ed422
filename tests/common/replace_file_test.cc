// replace_file: the whole file swapped with the mode asked whatever the umask, a failed step
// naming its call and leaving the old file, and whatever is planted at the name aside (FIFO,
// link, directory, another name of someone's file) neither blocking, nor written through, nor
// renamed into place.
#include "common/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/support/read_whole.h"
#include "tests/support/temp_dir.h"
#include "tests/support/umask_scope.h"

namespace {

// The tests run replace_file in a fresh temp_dir and then judge by what the directory shows:
// inode, mode, link count, content and the names left. An empty string from the call means
// success, and anything else is the error text. names_in returns the entries sorted and without
// the dot names, so one comparison with {"m.prom"} shows both that the target is there and that no
// ".tmp" file was left aside.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened gives a null d, which ends the loop at once, so it lists
    // as empty.
    while (const dirent* e = d ? readdir(d) : nullptr) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            out.push_back(name);
    }
    if (d)
        closedir(d);
    // readdir promises no order; sorting makes the result comparable with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ReplaceFile, SwapsTheWholeFileWithTheModeAskedWhateverTheUmask) {
    // Under this mask a plain open asking for 0644 creates a file with 0600, so the 0644 round
    // fails unless the mode is set regardless of the mask.
    const umask_scope mask(077);
    for (const mode_t mode : {0644u, 0600u}) {
        for (const flush_to_disk flush : {flush_to_disk::no, flush_to_disk::yes}) {
            temp_dir dir;
            const std::string path = dir.file("m.prom");
            ASSERT_EQ(replace_file(path, "old\n", mode, flush), "");
            struct stat before {};
            ASSERT_EQ(stat(path.c_str(), &before), 0);
            ASSERT_EQ(replace_file(path, "new text\n", mode, flush), "");
            struct stat after {};
            ASSERT_EQ(stat(path.c_str(), &after), 0);
            EXPECT_EQ(read_whole(path).value_or(""), "new text\n");
            // A write in place keeps the inode. With a rename the old and the new file exist side
            // by side until the swap, so the old inode number cannot have been reused for the new
            // file.
            EXPECT_NE(before.st_ino, after.st_ino) << "written in place, not renamed over";
            EXPECT_EQ(after.st_mode & 0777, mode);
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"m.prom"});
            EXPECT_EQ(remove_replaced_file(path, flush), "");
            EXPECT_EQ(remove_replaced_file(path, flush), "") << "nothing there is no error";
            EXPECT_TRUE(names_in(dir.path()).empty());
        }
    }
}

TEST(ReplaceFile, AFailedStepNamesTheCallAndLeavesTheOldFile) {
    temp_dir dir;
    EXPECT_EQ(replace_file(dir.file("missing/m.prom"), "x\n", 0644, flush_to_disk::no),
              "open " + dir.file("missing/m.prom.tmp") + ": No such file or directory");

    // The rename fails (a directory with content holds the name): nothing is left aside.
    const std::string path = dir.file("m.prom");
    // A regular file cannot be renamed onto a directory, so the steps before the rename succeed
    // and the error has to come from the rename itself.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    std::ofstream(path + "/inside") << "old\n";
    const std::string error = replace_file(path, "new\n", 0644, flush_to_disk::yes);
    // rfind from position 0 can match only at the start, which makes this a prefix test; the
    // system's reason after the colon is left open.
    EXPECT_EQ(error.rfind("rename " + path + ".tmp: ", 0), 0u) << error;
    EXPECT_EQ(read_whole(path + "/inside").value_or(""), "old\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"m.prom"});
}

// What the group of the directory may plant at the name aside before a write.
struct plant_case {
    const char* what;
    // The ASSERT macros in the callbacks need a void return type, and they leave only the
    // callback: the test body goes on after a failed plant.
    std::function<void(const std::string& aside, const std::string& victim)> plant;
};

TEST(ReplaceFile, NothingPlantedAtTheNameAsideBlocksRedirectsOrIsRenamedIntoPlace) {
    const std::vector<plant_case> cases = {
        {"fifo", [](const std::string& aside,
                    const std::string&) { ASSERT_EQ(mkfifo(aside.c_str(), 0666), 0); }},
        {"link to another file",
         [](const std::string& aside, const std::string& victim) {
             ASSERT_EQ(symlink(victim.c_str(), aside.c_str()), 0);
         }},
        {"dangling link",
         [](const std::string& aside, const std::string& victim) {
             // The link's target does not exist, so an open that creates files through the link
             // would make victim.new, which the last check looks for.
             ASSERT_EQ(symlink((victim + ".new").c_str(), aside.c_str()), 0);
         }},
        {"hard link to another file",
         [](const std::string& aside, const std::string& victim) {
             // This name shares the victim's inode: truncating it would empty the victim, and
             // renaming it into place would leave m.prom with a link count of 2.
             ASSERT_EQ(link(victim.c_str(), aside.c_str()), 0);
         }},
        {"empty directory", [](const std::string& aside,
                               const std::string&) { ASSERT_EQ(mkdir(aside.c_str(), 0777), 0); }},
        {"directory with content",
         [](const std::string& aside, const std::string&) {
             ASSERT_EQ(mkdir(aside.c_str(), 0777), 0);
             std::ofstream(aside + "/x") << "x";
         }},
    };
    for (const plant_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        const std::string path = dir.file("m.prom");
        const std::string victim = dir.file("victim");
        std::ofstream(victim) << "victim\n";
        // The mode differs from the 0644 asked for m.prom, so a chmod that reached the victim
        // through the planted name would show.
        ASSERT_EQ(chmod(victim.c_str(), 0640), 0);
        ASSERT_EQ(replace_file(path, "old\n", 0644, flush_to_disk::no), "");
        c.plant(path + ".tmp", victim);

        // Opening a FIFO for writing can block until a reader comes. The call therefore gets a
        // thread of its own, and launch::async rules out a deferred run, which would not start
        // until the future is waited on.
        auto done = std::async(std::launch::async, [&] {
            return replace_file(path, "new\n", 0644, flush_to_disk::no);
        });
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "blocked";
            // Releases a writer held by the FIFO, so the test can end.
            const int fd = open((path + ".tmp").c_str(), O_RDONLY | O_NONBLOCK);
            // The read end stays open until the writer has returned; a write to a FIFO without
            // readers raises SIGPIPE and would end the test program.
            done.wait();
            if (fd >= 0)
                close(fd);
            continue;
        }
        EXPECT_EQ(done.get(), "");
        struct stat st {};
        // lstat looks at the name itself. With stat, a link to the victim renamed into place would
        // pass as a regular file.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(st.st_nlink, 1u) << "another name of someone's file was put in place";
        EXPECT_EQ(read_whole(path).value_or(""), "new\n");
        ASSERT_EQ(lstat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(read_whole(victim).value_or(""), "victim\n") << "written through";
        EXPECT_NE(access((victim + ".new").c_str(), F_OK), 0) << "a link was followed";
    }
}

}  // namespace
