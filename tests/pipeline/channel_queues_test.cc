// Tests of the upload scheduler's queues: whatever order files arrive in, each channel's go
// oldest first, a free transfer takes the channel whose oldest file is the oldest, a channel in
// flight or held by its reports is passed by, and the queues keep the oldest up to their bound.
#include "pipeline/channel_queues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// n files over three channels whose segment starts interleave, with ties on start (two
// channels) and on start and key (two names of one segment, ".ts" and ".ts.part").
std::vector<pass_candidate> files(int n) {
    std::vector<pass_candidate> out;
    const char* keys[] = {"B2", "A1", "C3"};
    for (int i = 0; i < n; ++i) {
        const int64_t start = 1700000000000 + (i / 3) * 10000;
        const std::string key = keys[i % 3];
        const std::string name = std::to_string(start) + "_" + std::to_string(start + 10000) + "_" +
                                 key + (i % 7 == 0 ? ".ts.part" : ".ts");
        out.push_back({start, key, name});
    }
    return out;
}

queued_file queued(const pass_candidate& c) {
    return queued_file{c, false, 0};
}

bool any(const queued_file&) {
    return true;
}

TEST(ChannelQueues, OneTransferTakesEverythingOldestFirstWithinTheBound) {
    const struct {
        size_t capacity;
        int files;
        bool overflowed;
    } cases[] = {
        {512, 0, false},  {512, 1, false},  {512, 180, false}, {180, 180, false},
        {179, 180, true}, {16, 1000, true}, {1, 50, true},     {0, 3, true},
    };
    std::mt19937 random(20261218);
    for (const auto& c : cases) {
        const std::vector<pass_candidate> all = files(c.files);
        std::vector<pass_candidate> expected = all;
        std::sort(expected.begin(), expected.end(), comes_before);
        expected.resize(std::min(expected.size(), c.capacity));
        // Time order, its reverse and a shuffle stand for the order events and listings give.
        std::vector<std::vector<pass_candidate>> arrivals = {all, all, all};
        std::reverse(arrivals[1].begin(), arrivals[1].end());
        std::shuffle(arrivals[2].begin(), arrivals[2].end(), random);
        for (const std::vector<pass_candidate>& arrival : arrivals) {
            channel_queues queues(c.capacity);
            for (const pass_candidate& f : arrival) {
                queues.offer(queued(f));
                queues.offer(queued(f));  // offered twice (an event and a listing): held once
                ASSERT_LE(queues.size(), c.capacity);
            }
            EXPECT_EQ(queues.take_overflowed(), c.overflowed) << c.capacity << " of " << c.files;
            EXPECT_FALSE(queues.take_overflowed());
            std::vector<std::string> taken;
            while (std::optional<queued_file> f = queues.take(any)) {
                taken.push_back(f->file.name);
                queues.release(f->file.device_key);
            }
            ASSERT_EQ(taken.size(), expected.size()) << c.capacity << " of " << c.files;
            for (size_t i = 0; i < taken.size(); ++i) {
                EXPECT_EQ(taken[i], expected[i].name) << "#" << i;
            }
            EXPECT_EQ(queues.size(), 0u);
        }
    }
}

TEST(ChannelQueues, AChannelInFlightOrHeldIsPassedByAndTheOthersGoOn) {
    channel_queues queues(100);
    for (const pass_candidate& f : files(9)) {  // B2, A1, C3 three times each
        queues.offer(queued(f));
    }
    // Three transfers take one file of each channel, the oldest channel first.
    std::vector<std::string> first;
    for (int i = 0; i < 3; ++i) {
        const std::optional<queued_file> f = queues.take(any);
        ASSERT_TRUE(f);
        first.push_back(f->file.device_key);
    }
    EXPECT_EQ(first, (std::vector<std::string>{"A1", "B2", "C3"}));
    EXPECT_FALSE(queues.take(any)) << "every channel is in flight";
    // B2 comes free; A1 and C3 are still in flight, so B2 goes next.
    queues.release("B2");
    std::optional<queued_file> f = queues.take(any);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->file.device_key, "B2");
    queues.release("A1");
    queues.release("B2");
    // A1's reports hold it: B2 goes although A1's oldest file is older.
    f = queues.take([](const queued_file& q) { return q.file.device_key != "A1"; });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->file.device_key, "B2");
    // A channel claimed for its parked reports is in flight too.
    EXPECT_TRUE(queues.claim("A1"));
    EXPECT_FALSE(queues.claim("A1"));
    EXPECT_FALSE(queues.take(any)) << "A1 claimed, B2 and C3 in flight";
    queues.release("A1");
    f = queues.take(any);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->file.device_key, "A1");
}

TEST(ChannelQueues, AFileOfferedAgainKeepsTheSignOfItsFinish) {
    channel_queues queues(10);
    const pass_candidate c{100, "K", "100_200_K.ts"};
    queues.offer(queued_file{c, false, 0});             // a listing
    queues.offer(queued_file{c, true, 1700000000123});  // then its rename
    queues.offer(queued_file{c, false, 0});             // a listing again
    const std::optional<queued_file> f = queues.take(any);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->finished_by_sign);
    EXPECT_EQ(f->finished_ms, 1700000000123);
}

TEST(ChannelQueues, StartThenDeviceKeyThenNameDecideTheOrder) {
    const pass_candidate a{100, "K2", "100_200_K2.ts"};
    const pass_candidate b{100, "K10", "100_200_K10.ts"};  // byte order: "K10" < "K2"
    const pass_candidate c{100, "K10", "100_200_K10.ts.part"};
    const pass_candidate d{-5, "Z", "-5_0_Z.ts"};  // a start before the epoch comes first
    EXPECT_TRUE(comes_before(d, b));
    EXPECT_TRUE(comes_before(b, c));
    EXPECT_TRUE(comes_before(c, a));
    EXPECT_FALSE(comes_before(a, a));
}

}  // namespace
