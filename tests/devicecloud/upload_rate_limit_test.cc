// The uploads' one shared send cap (upload_rate_limit.h), against a real loopback server that
// notes when each step of a body arrives: four uploads at once keep together to one cap, each
// taking its turns; a cap changed under an upload under way changes its rate; a pause refuses
// a new upload at once while one under way goes on at the cap before the pause; and the time
// budget allows for the slowest cap shared by every transfer. Rates are measured over a second
// or more of sending, between byte counts, so the tests wait for bytes, not for time.
#include "devicecloud/upload_rate_limit.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "devicecloud/ghttp.h"
#include "devicecloud/ghttp_request_ptr.h"
#include "tests/devicecloud/upload_rate_sink.h"
#include "tests/support/poll_until.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
// Generous: a loaded two-core machine, and a server that reads on other threads.
constexpr auto kWait = 30s;

std::string write_file(const temp_dir& dir, const std::string& name, uint64_t size) {
    const std::string path = dir.file(name);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    const std::string bytes(static_cast<size_t>(size), 'u');
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

// POSTs the file at path as an upload body (a head, the file, a tail); ghttp_process's result,
// and its failure's text in *error.
ghttp_status upload(const std::string& url, const std::string& path, uint64_t size,
                    std::string* error = nullptr) {
    const unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ghttp_request_ptr req(ghttp_request_new());
    ghttp_set_uri(req.get(), url.c_str());
    ghttp_set_type(req.get(), ghttp_type_post);
    ghttp_set_body_file3(req.get(), "head", 4, fd.get(), static_cast<long long>(size), "tail", 4);
    const ghttp_status status =
        ghttp_prepare(req.get()) == 0 ? ghttp_process(req.get()) : ghttp_error;
    if (error != nullptr)
        *error = status == ghttp_done ? "" : ghttp_get_error(req.get());
    return status;
}

// The cap as the tests found it (none), however a test ends.
struct no_cap_after {
    ~no_cap_after() {
        ghttp_set_max_upload_kbps(0);
        ghttp_set_upload_transfers(1);
    }
};

// "HH:MM" of now plus minutes, local time.
std::string clock_in(int minutes) {
    const time_t t = time(nullptr) + minutes * 60;
    struct tm local {};
    localtime_r(&t, &local);
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
    return text;
}

void expect_near_cap(double kib_per_second, double cap, const char* what) {
    // At most 10 % over the cap; the lower bound only shows the cap is not split or lost.
    EXPECT_LE(kib_per_second, cap * 1.10) << what;
    EXPECT_GE(kib_per_second, cap * 0.80) << what;
}

}  // namespace

TEST(UploadRateLimit, FourUploadsAtOnceKeepTogetherToOneCapTakingTurns) {
    constexpr double kCap = 1024;
    const no_cap_after restore;
    upload_rate_sink sink;
    temp_dir dir;
    const std::string path = write_file(dir, "segment", kMiB);
    ghttp_set_upload_transfers(4);
    ghttp_set_max_upload_kbps(static_cast<int64_t>(kCap));
    std::array<ghttp_status, 4> results{};
    std::array<std::thread, 4> uploads;
    for (size_t i = 0; i < uploads.size(); ++i)
        uploads[i] = std::thread([&, i] { results[i] = upload(sink.url(), path, kMiB); });

    const bool half = poll_until([&] { return sink.bytes() >= 2 * kMiB; }, kWait);
    const auto halfway = sink.bytes_by_connection();
    const bool most = poll_until([&] { return sink.bytes() >= 3 * kMiB + 512 * kKiB; }, kWait);
    for (std::thread& t : uploads)
        t.join();
    ASSERT_TRUE(half && most) << sink.bytes() << " bytes arrived";
    for (const ghttp_status r : results)
        EXPECT_EQ(r, ghttp_done);
    // Four transfers, one cap: together they keep to it, where each had its own cap before.
    expect_near_cap(sink.kib_per_second_between(512 * kKiB, 3 * kMiB + 512 * kKiB), kCap,
                    "four uploads together");
    // Half-way through, all four have gone on side by side: none waited for another to end.
    ASSERT_EQ(halfway.size(), 4u);
    for (const auto& [peer, bytes] : halfway)
        EXPECT_GE(bytes, 300 * kKiB) << "connection from port " << peer;
}

TEST(UploadRateLimit, ACapChangedUnderAnUploadChangesItsRate) {
    const no_cap_after restore;
    upload_rate_sink sink;
    temp_dir dir;
    const uint64_t size = 4 * kMiB;
    const std::string path = write_file(dir, "segment", size);
    ghttp_set_max_upload_kbps(1024);
    ghttp_status result = ghttp_error;
    std::thread sending([&] { result = upload(sink.url(), path, size); });

    const bool fast = poll_until([&] { return sink.bytes() >= 1300 * kKiB; }, kWait);
    ghttp_set_max_upload_kbps(256);
    const uint64_t changed_at = sink.bytes();
    // The step granted before the change and what the socket holds arrive first.
    const bool slow = poll_until([&] { return sink.bytes() >= changed_at + 400 * kKiB; }, kWait);
    ghttp_set_max_upload_kbps(0);  // the rest at once
    sending.join();
    ASSERT_TRUE(fast && slow) << sink.bytes() << " bytes arrived";
    EXPECT_EQ(result, ghttp_done);
    expect_near_cap(sink.kib_per_second_between(256 * kKiB, 1280 * kKiB), 1024, "before");
    expect_near_cap(sink.kib_per_second_between(changed_at + 128 * kKiB, changed_at + 384 * kKiB),
                    256, "after the change");
}

// A timetable whose entry in force is a pause, from a minute ago until two minutes on.
TEST(UploadRateLimit, APauseRefusesANewUploadAndOneUnderWayGoesOnAtTheCapBefore) {
    const no_cap_after restore;
    upload_rate_sink sink;
    temp_dir dir;
    const uint64_t size = 2 * kMiB;
    const std::string path = write_file(dir, "segment", size);
    ghttp_set_max_upload_kbps(2048);
    ghttp_status result = ghttp_error;
    std::thread sending([&] { result = upload(sink.url(), path, size); });
    const bool begun = poll_until([&] { return sink.bytes() >= 256 * kKiB; }, kWait);

    upload_timetable paused;
    const std::string pause_entry = clock_in(-1) + ",pause";
    ASSERT_EQ(upload_timetable::parse(
                  clock_in(-2) + ",512 " + pause_entry + " " + clock_in(2) + ",off", &paused),
              "");
    ghttp_set_upload_timetable(paused);
    EXPECT_TRUE(ghttp_uploads_paused());
    EXPECT_EQ(ghttp_upload_pause_entry(), pause_entry);
    const uint64_t paused_at = sink.bytes();
    std::string error;
    EXPECT_EQ(upload(sink.url(), path, size, &error), ghttp_error);
    EXPECT_EQ(error, "uploads paused by the upload timetable (" + pause_entry + ")");

    const bool went_on = poll_until([&] { return sink.bytes() >= paused_at + 512 * kKiB; }, kWait);
    ghttp_set_max_upload_kbps(0);
    EXPECT_FALSE(ghttp_uploads_paused());
    sending.join();
    ASSERT_TRUE(begun && went_on) << sink.bytes() << " bytes arrived";
    EXPECT_EQ(result, ghttp_done) << "the upload under way was finished";
    EXPECT_EQ(sink.bytes_by_connection().size(), 1u) << "the refused upload never connected";
    expect_near_cap(sink.kib_per_second_between(paused_at + 128 * kKiB, paused_at + 512 * kKiB),
                    512, "under way through the pause");
}

// The budget assumes the slowest cap of the timetable shared by every transfer, so neither a
// lower cap coming into force nor the other uploads' share cuts an upload short.
TEST(UploadRateLimit, TheTimeBudgetAssumesTheSlowestCapSharedByEveryTransfer) {
    const no_cap_after restore;
    const struct {
        const char* timetable;
        int transfers;
        int64_t kbps;
    } cases[] = {
        {"0", 4, 0},
        {"2048", 1, 2048},
        {"2048", 4, 512},
        {"08:00,2048 19:00,off Sat-00:00,pause", 4, 512},
        {"08:00,2048 19:00,256", 4, 64},
        {"08:00,3 19:00,off", 16, 1},
        {"08:00,pause 19:00,off", 4, 0},
    };
    for (const auto& c : cases) {
        upload_timetable t;
        ASSERT_EQ(upload_timetable::parse(c.timetable, &t), "") << c.timetable;
        ghttp_set_upload_timetable(t);
        ghttp_set_upload_transfers(c.transfers);
        EXPECT_EQ(ghttp_upload_budget_kbps(), c.kbps) << c.timetable << ", " << c.transfers;
    }
}
