// The upload cycle end to end against what must not cost data or forge output: links and
// other entries named like segments that are not regular files, a file replaced while it is
// sent, files still being written, content holding the delimiters of the coming seconds'
// boundaries, answers too long to hold, and control bytes in a name or an answer. Real daemon,
// real MariaDB, the local cloud or a raw test server in place of one of its services.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/upload_cycle_stage.h"
#include "tests/support/poll_until.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"

namespace upload_cycle_e2e {
namespace {

constexpr int64_t kMin = 60000;
const std::string kNotRegular = "not a regular file, left alone: ";
const std::string kStillWritten = "still being written, left for a later pass: ";

// Upload records whose object key names this segment's times.
size_t uploads_of(const upload_cycle_stage& s, const std::string& name) {
    size_t n = 0;
    for (const local_cloud_record& r : s.cloud().records("upload")) {
        n += r.key.find(times_of(name)) != std::string::npos ? 1 : 0;
    }
    return n;
}

// True when process pid holds path open for reading and writing, as the upload opens it.
bool open_for_update_by(pid_t pid, const std::string& path) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (d == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent* e = readdir(d)) {
        char target[PATH_MAX];
        const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (e->d_name[0] == '.' || n <= 0 || std::string(target, static_cast<size_t>(n)) != path) {
            continue;
        }
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
        std::string key, flags;
        while (info >> key >> flags) {
            if (key == "flags:" &&
                (std::strtoul(flags.c_str(), nullptr, 8) & O_ACCMODE) == O_RDWR) {
                found = true;
            }
        }
    }
    closedir(d);
    return found;
}

// The lines of text that begin with what.
size_t lines_starting(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (const std::string& line : lines_with(text, what)) {
        n += line.compare(0, what.size(), what) == 0 ? 1 : 0;
    }
    return n;
}

TEST_F(UploadCycleTest, OnlyRegularFilesAreUploadedAndLinksAreNeverFollowed) {
    stage_channel c{"LNK", "1", "71"};
    upload_cycle_stage& s = stage({c});
    const auto seg = [](int i) { return segment(T0 + i * kMin, T0 + (i + 1) * kMin, "LNK1"); };
    temp_dir elsewhere;
    const std::string secret = elsewhere.file("root-only");
    std::ofstream(secret) << "root-only bytes";
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);

    struct planted_entry {
        std::string name;
        mode_t kind;
    };
    const std::vector<planted_entry> entries = {
        {seg(0), S_IFLNK},  // to a root-only file outside the directory
        {seg(1), S_IFLNK},  // to the daemon's own configstorage.ini
        {seg(2), S_IFLNK},  // to nothing
        {seg(3), S_IFIFO}, {seg(4), S_IFSOCK}, {seg(5), S_IFCHR}};
    ASSERT_EQ(symlink(secret.c_str(), s.daemon().file(seg(0)).c_str()), 0);
    ASSERT_EQ(
        symlink(s.daemon().file("configstorage.ini").c_str(), s.daemon().file(seg(1)).c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.file("nothing").c_str(), s.daemon().file(seg(2)).c_str()), 0);
    ASSERT_EQ(mkfifo(s.daemon().file(seg(3)).c_str(), 0644), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = s.daemon().file(seg(4));
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size());
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    const int bound = ::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::close(sock);  // the socket's entry stays in the directory
    ASSERT_EQ(bound, 0);
    ASSERT_EQ(mknod(s.daemon().file(seg(5)).c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    const std::string plain = seg(6);
    s.write(plain);

    ASSERT_TRUE(s.wait_gone({plain}));
    // The entries were made without a sign of a finished file: a listing finds them.
    ASSERT_TRUE(eventually([&] {
        for (const planted_entry& e : entries) {
            if (count_of(s.output(), kNotRegular + e.name + "\n") == 0) {
                return false;
            }
        }
        return true;
    }));
    ASSERT_TRUE(s.wait_passes(3));
    const std::string out = s.output();
    for (const planted_entry& e : entries) {
        EXPECT_TRUE(is_kind(s.daemon().file(e.name), e.kind)) << e.name << " was touched";
        EXPECT_EQ(uploads_of(s, e.name), 0u) << e.name << " reached the store";
        EXPECT_EQ(count_of(out, kNotRegular + e.name + "\n"), 1u) << "one line for " << e.name;
    }
    EXPECT_EQ(count_of(out, "upload ts ret:"), 1u) << "only the regular file reaches the upload";
    EXPECT_EQ(read_whole(secret), "root-only bytes");
}

// The store answers the first upload late; while the daemon holds the file open for it, a
// recorder puts a new file under the same name. The new file is not deleted unsent.
TEST_F(UploadCycleTest, FileReplacedWhileItIsSentStaysForTheNextPass) {
    stage_channel c{"REP", "1", "72"};
    upload_cycle_stage& s = stage({c});
    ASSERT_TRUE(s.cloud().control("upload delay=1500,count=1"));
    const std::string name = segment(T0, T0 + kMin, "REP1");
    s.write(name);
    ASSERT_TRUE(
        eventually([&] { return open_for_update_by(s.daemon().pid(), s.daemon().file(name)); }));
    s.write_bytes(name, ts_payload(name + " second take"));

    ASSERT_TRUE(s.wait_output("file changed since its upload, left in place: " + name + "\n"));
    ASSERT_TRUE(s.wait_gone({name}));  // the new file, by a later pass
    ASSERT_TRUE(s.wait_reports(2));
    EXPECT_EQ(read_whole(s.cloud().object_path(object_key(c, T0, T0 + kMin, T0))),
              ts_payload(name + " second take"));
    EXPECT_EQ(count_of(s.output(), "file changed since its upload"), 1u);
}

// With a quiet time of 4 s and a listing every second: a file a writer holds open (its modification
// time made old, so only the open tells), and one just written and linked in (no sign of a finish:
// only the listing finds it, and its quiet time applies). Neither is uploaded before it is
// finished; each gets one line meanwhile.
TEST_F(UploadCycleTest, FilesStillBeingWrittenAreUploadedOnlyOnceFinished) {
    stage_channel c{"GRW", "1", "73"};
    stage_options options;
    options.channels = {c};
    options.quiet_seconds = 4;
    options.upload_settings = "LISTING_SECONDS=1\n";
    upload_cycle_stage& s = stage(options);
    const std::string held = segment(T0, T0 + kMin, "GRW1") + ".part";
    const std::string linked = segment(T0 + kMin, T0 + 2 * kMin, "GRW1");
    const std::string chunk = ts_payload(held, 4 * 188);
    const int fd =
        ::open(s.daemon().file(held).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    const timespec hour_ago[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(futimens(fd, hour_ago), 0);

    const std::string written = ts_payload(linked, 4 * 188);
    s.daemon().write_file(".linked", written);
    ASSERT_EQ(::link(s.daemon().file(".linked").c_str(), s.daemon().file(linked).c_str()), 0);
    s.adopt(linked, written);
    ASSERT_TRUE(s.wait_output(kStillWritten + linked + "\n")) << s.output();
    // For a second, a look every 250 ms for either file taken or sent.
    const bool taken = poll_until(
        [&] {
            return !(s.present(held) && s.present(linked)) || !s.cloud().records("upload").empty();
        },
        1s, 250ms);
    ASSERT_FALSE(taken) << "taken while being written; uploads: "
                        << s.cloud().records("upload").size();
    ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    ASSERT_EQ(::close(fd), 0);
    s.adopt(held, chunk + chunk);

    ASSERT_TRUE(s.wait_gone({held, linked}));
    const std::string out = s.output();
    EXPECT_EQ(count_of(out, kStillWritten + held + "\n"), 1u);
    EXPECT_EQ(count_of(out, kStillWritten + linked + "\n"), 1u);
    EXPECT_EQ(count_of(out, "upload ts ret:"), 2u);
}

// The 16 characters that a boundary drawn from the standard library's generator seeded with
// the second t would end in.
std::string seeded_characters(time_t t) {
    const char* table = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::srand(static_cast<unsigned>(t));
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out += table[1 + ((61 * int64_t{std::rand()}) >> 31)];
    }
    return out;
}

// Camera bytes that hold the closing delimiter of every boundary a clock-seeded draw could
// give in the next two minutes: the store must still get every byte.
TEST_F(UploadCycleTest, ContentHoldingForeseeableDelimitersIsStoredWhole) {
    stage_channel c{"BND", "1", "74"};
    upload_cycle_stage& s = stage({c});
    const std::string name = segment(T0, T0 + kMin, "BND1");
    std::string content = ts_payload(name, 2 * 188);
    const time_t now = std::time(nullptr);
    for (time_t t = now - 5; t <= now + 120; ++t) {
        content += "\r\n----------CORVFormBoundary" + seeded_characters(t) + "--\r\n";
        content += ts_payload(name + std::to_string(t), 188);
    }
    s.write_bytes(name, content);
    ASSERT_TRUE(s.wait_gone({name}));
    const std::string stored =
        read_whole(s.cloud().object_path(object_key(c, T0, T0 + kMin, T0))).value_or("");
    EXPECT_TRUE(stored == content) << stored.size() << " of " << content.size() << " bytes stored";
}

// A store that answers with 2 MiB of body, first with status 500, then with 200: both fail the
// upload with the client's text, and the file stays.
TEST_F(UploadCycleTest, AnswerLongerThanOneMebibyteFailsTheUploadAndTheFileStays) {
    raw_http_server store;
    const std::string huge(2 << 20, 'x');
    store.set_default_reply(raw_http_reply::with_status(500, huge));
    stage_channel c{"BIG", "1", "75"};
    stage_options options;
    options.channels = {c};
    options.upload_url = store.url("");
    upload_cycle_stage& s = stage(options);
    const std::string name = segment(T0, T0 + kMin, "BIG1");
    const std::string failed = " code:0 error:response body longer than 1048576 bytes\n";
    s.write(name);
    ASSERT_TRUE(s.wait_output(failed));
    const size_t mark = store.requests().size();
    store.set_default_reply(raw_http_reply::with_status(200, huge));
    ASSERT_TRUE(store.wait_for_requests(mark + 2, kWait));
    ASSERT_TRUE(eventually([&] { return count_of(s.output(), failed) >= mark + 2; }));
    EXPECT_TRUE(s.present(name));
    const std::string out = s.output();
    EXPECT_EQ(count_of(out, "upload ts ret:-5 "), count_of(out, "upload ts ret:"));
}

// A name with a line feed, and a device API whose answer holds one: each still prints as one
// line, with the line feed escaped, and neither forges a line of its own.
TEST_F(UploadCycleTest, ControlBytesInANameOrAnAnswerAreEscaped) {
    raw_http_server device_api;
    device_api.set_default_reply(
        raw_http_reply::with_status(200, "{\"ok\":true}\nup_ts_info ret:0  resp:forged"));
    stage_channel c{"LF", "1", "76"};
    stage_options options;
    options.channels = {c};
    options.device_api_url = device_api.url("");
    upload_cycle_stage& s = stage(options);
    const std::string name = segment(T0, T0 + kMin, "LF1") + "\nupload ts ret:0 key:forged";
    s.write(name);
    ASSERT_TRUE(s.wait_gone({name}));
    ASSERT_TRUE(s.wait_output("resp:{\"ok\":true}\\nup_ts_info ret:0  resp:forged \n"));
    const std::string out = s.output();
    EXPECT_EQ(
        count_of(out, "ts  " + segment(T0, T0 + kMin, "LF1") + "\\nupload ts ret:0 key:forged\n"),
        1u);
    EXPECT_EQ(lines_starting(out, "upload ts ret:0 key:forged"), 0u);
    EXPECT_EQ(lines_starting(out, "up_ts_info ret:0  resp:forged"), 0u);
}

}  // namespace
}  // namespace upload_cycle_e2e
