// The channel registry on its own: copies in and out, whole-record replacement, exact-byte
// keys, one instance however many threads ask first, and whole records for a reader that
// runs during upserts.
#include "registry/deviceinfo_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/poll_until.h"

namespace {

deviceinfo record(const std::string& tag) {
    return deviceinfo{"ak-" + tag, "sk-" + tag, "key-" + tag, "ch-" + tag, "rtsp://" + tag};
}

void expect_same(const deviceinfo& want, const deviceinfo& got) {
    EXPECT_EQ(want.access_key, got.access_key);
    EXPECT_EQ(want.secret_key, got.secret_key);
    EXPECT_EQ(want.device_key, got.device_key);
    EXPECT_EQ(want.channel_index, got.channel_index);
    EXPECT_EQ(want.sub_rtsp, got.sub_rtsp);
}

TEST(DeviceinfoManager, FirstCallsFromManyThreadsShareOneInstance) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<CDeviceinfoManager*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            // Spins (a step of 0) rather than sleeps, so that all threads leave together.
            poll_until([&] { return ready.load() >= kThreads; }, std::chrono::seconds(10),
                       std::chrono::milliseconds(0));
            seen[i] = CDeviceinfoManager::getInstance();
        });
    }
    for (auto& t : threads)
        t.join();
    ASSERT_NE(nullptr, seen[0]);
    EXPECT_EQ(1u, std::set<CDeviceinfoManager*>(seen.begin(), seen.end()).size());
    EXPECT_EQ(seen[0], CDeviceinfoManager::getInstance());
}

TEST(DeviceinfoManager, UnknownKeyGivesFiveEmptyStrings) {
    expect_same(deviceinfo{}, CDeviceinfoManager::getInstance()->getdeviceinfo("mgr-never-stored"));
    expect_same(deviceinfo{}, CDeviceinfoManager::getInstance()->getdeviceinfo(""));
}

TEST(DeviceinfoManager, UpsertsStoreCopiesUnderExactByteKeys) {
    CDeviceinfoManager* registry = CDeviceinfoManager::getInstance();

    // A later record under the same key replaces all five members.
    registry->insertorupdate("mgr-cam1", record("first"));
    registry->insertorupdate("mgr-cam1", record("second"));
    expect_same(record("second"), registry->getdeviceinfo("mgr-cam1"));

    // Keys differing only in case, or in a byte after a NUL, are separate entries.
    registry->insertorupdate("mgr-CAM1", record("upper"));
    registry->insertorupdate(std::string("mgr-nul\0a", 9), record("nul-a"));
    registry->insertorupdate(std::string("mgr-nul\0b", 9), record("nul-b"));
    expect_same(record("second"), registry->getdeviceinfo("mgr-cam1"));
    expect_same(record("upper"), registry->getdeviceinfo("mgr-CAM1"));
    expect_same(record("nul-a"), registry->getdeviceinfo(std::string("mgr-nul\0a", 9)));
    expect_same(record("nul-b"), registry->getdeviceinfo(std::string("mgr-nul\0b", 9)));
    expect_same(deviceinfo{}, registry->getdeviceinfo("mgr-nul"));

    // A record without a sub-stream URL is stored like any other, and a later one empties
    // the member of an earlier one.
    deviceinfo no_rtsp = record("quiet");
    no_rtsp.sub_rtsp.clear();
    registry->insertorupdate("mgr-cam1", no_rtsp);
    expect_same(no_rtsp, registry->getdeviceinfo("mgr-cam1"));

    // What the caller keeps is a copy: changing it, or the argument, touches nothing stored.
    deviceinfo mine = record("copy");
    registry->insertorupdate("mgr-copy", mine);
    mine.secret_key = "changed";
    deviceinfo got = registry->getdeviceinfo("mgr-copy");
    got.access_key = "changed too";
    expect_same(record("copy"), registry->getdeviceinfo("mgr-copy"));
}

// Members long enough to live on the heap, all naming the same generation, so a torn copy
// (members from two upserts) shows as a mismatch.
deviceinfo generation(int n) {
    const std::string tag = std::to_string(n) + std::string(64, n % 2 ? 'x' : 'y');
    return record(tag);
}

TEST(DeviceinfoManager, ReaderDuringManyUpsertsAlwaysGetsAWholeRecord) {
    CDeviceinfoManager* registry = CDeviceinfoManager::getInstance();
    const std::string key = "mgr-busy";
    registry->insertorupdate(key, generation(0));

    constexpr int kUpserts = 20000;
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (writing.load() && std::chrono::steady_clock::now() < deadline) {
                const deviceinfo got = registry->getdeviceinfo(key);
                const std::string tag = got.access_key.substr(3);
                const deviceinfo want = record(tag);
                if (got.secret_key != want.secret_key || got.device_key != want.device_key ||
                    got.channel_index != want.channel_index || got.sub_rtsp != want.sub_rtsp) {
                    torn.fetch_add(1);
                }
                reads.fetch_add(1);
            }
        });
    }
    // Let both readers get going first, so the upserts really overlap their reads.
    poll_until([&] { return reads.load() >= 2; }, std::chrono::seconds(10),
               std::chrono::milliseconds(1));
    for (int n = 1; n <= kUpserts; ++n)
        registry->insertorupdate(key, generation(n));
    writing = false;
    for (auto& t : readers)
        t.join();

    EXPECT_EQ(0, torn.load());
    EXPECT_GT(reads.load(), 0);
    expect_same(generation(kUpserts), registry->getdeviceinfo(key));
}

}  // namespace
