// The host utilities: the executable's directory (with the buffer limit), the process-name
// rules of the single-instance guard, and interface addresses.
#include "service/host_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "service/exe_link.h"
#include "service/process_name.h"
#include "tests/support/temp_dir.h"

// The directory lookup is checked twice: against a separate read of /proc/self/exe, and through
// symlinks made in a temporary directory, whose target length can be chosen freely because a
// symlink's target need not exist. The process-name rule is fed raw command-line bytes with an
// explicit length, and getIP asks the host's own loopback interface. The tests share no state, so
// their order does not matter.
TEST(GetExePath, GivesTheExecutablesDirectoryWithTrailingSlash) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    std::string full(exe, static_cast<size_t>(n));
    char buf[1024];
    ASSERT_EQ(get_exe_path(buf, sizeof(buf)), buf);
    EXPECT_EQ(std::string(buf), full.substr(0, full.rfind('/') + 1));
}

TEST(GetExePath, TargetsUpTo1022BytesFitA1024ByteBuffer) {
    temp_dir dir;
    struct test_case {
        size_t target_len;
        bool fits;
    };
    // A 1023-byte target plus its NUL would exactly fill the 1024-byte buffer, yet null is
    // expected: the limit is one byte tighter than space alone requires, and the rows 1022 and
    // 1023 pin it.
    const test_case cases[] = {
        {20, true}, {1021, true}, {1022, true}, {1023, false}, {1500, false}};
    for (const test_case& c : cases) {
        // "/usr/local/bin/uploader" style: a directory of 'd's and a file name.
        std::string target = "/" + std::string(c.target_len - 10, 'd') + "/uploader";
        // The leading slash, the 'd's and the nine characters of "/uploader" make up the length:
        // 20 is 1 + 10 + 9.
        ASSERT_EQ(target.size(), c.target_len);
        std::string link = dir.file("link" + std::to_string(c.target_len));
        ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
        char buf[1024];
        char* got = exe_dir_from_link(link.c_str(), buf, sizeof(buf));
        if (c.fits) {
            ASSERT_EQ(got, buf) << c.target_len;
            // Dropping the eight letters of "uploader" leaves the trailing slash in place.
            EXPECT_EQ(std::string(buf), target.substr(0, target.size() - 8)) << c.target_len;
        } else {
            EXPECT_EQ(got, nullptr) << c.target_len;
        }
    }
    char buf[1024];
    EXPECT_EQ(exe_dir_from_link(dir.file("missing").c_str(), buf, sizeof(buf)), nullptr);
    ASSERT_EQ(0, symlink("/usr/local/bin/uploader", dir.file("plain").c_str()));
    EXPECT_STREQ(exe_dir_from_link(dir.file("plain").c_str(), buf, sizeof(buf)), "/usr/local/bin/");
}

TEST(ProcessName, FirstWordAfterItsLastSlash) {
    struct test_case {
        std::string cmdline;
        std::string name;
    };
    const std::string long_word(kProcessWordMax, 'a');
    // Rows with an embedded NUL pass their length, which counts the NULs; without it the string
    // would end at the first one and "--flag" would never reach the function.
    const test_case cases[] = {
        {std::string("./uploader\0", 11), "uploader"},
        {std::string("/srv/other/uploader\0", 20), "uploader"},
        {std::string("uploader\0--flag\0", 16), "uploader"},
        {std::string("python3\0/opt/x/uploader.py\0", 27), "python3"},
        {"python3 /opt/x/uploader.py", "python3"},
        {"uploader: worker", "uploader:"},
        {"", ""},                                    // kernel thread or zombie
        {std::string("/opt/dir/\0", 10), ""},        // ends in "/"
        {"UpLoader", "UpLoader"},                    // case kept
        {long_word.substr(1), long_word.substr(1)},  // 511 bytes fit
        {long_word, ""},                             // 512 bytes do not
        {"/x/" + long_word + " y", ""},
        {std::string(1024, 'b'), ""},  // fills the read buffer without an end
    };
    for (const test_case& c : cases) {
        EXPECT_EQ(process_name_from_cmdline(c.cmdline.data(), c.cmdline.size()), c.name)
            << c.cmdline.substr(0, 40);
    }
}

TEST(GetIP, LoopbackHasItsAddressAndUnknownInterfacesNone) {
    std::string out = "unchanged";
    EXPECT_EQ(getIP("lo", out), 0);
    EXPECT_EQ(out, "127.0.0.1");

    // The string must stay untouched on failure, so each name starts with a fresh one.
    for (const char* name : {"no-such-if0", "", "l", "lo0", "loooooooooooooooooooooong"}) {
        std::string kept = "unchanged";
        EXPECT_EQ(getIP(name, kept), -1) << name;
        EXPECT_EQ(kept, "unchanged") << name;
    }
}
