// Tests of a pass's candidate set: whatever order the listing gives, and however many files
// wait, the pass takes the oldest (segment start, then device key, then name) and no more
// than its bound.
#include "pipeline/pass_candidates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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

TEST(PassCandidates, KeepsTheOldestUpToTheBoundInPassOrderWhateverTheListingOrder) {
    const struct {
        size_t capacity;
        int files;
        bool overflowed;
    } cases[] = {
        {512, 0, false},  {512, 1, false},  {512, 180, false}, {180, 180, false},
        {179, 180, true}, {16, 1000, true}, {1, 50, true},     {0, 3, true},
    };
    std::mt19937 random(20261217);
    for (const auto& c : cases) {
        const std::vector<pass_candidate> all = files(c.files);
        std::vector<pass_candidate> expected = all;
        std::sort(expected.begin(), expected.end(), comes_before);
        expected.resize(std::min(expected.size(), c.capacity));
        // Time order, its reverse and two shuffles stand for the listing's order.
        std::vector<std::vector<pass_candidate>> listings = {all, all, all, all};
        std::reverse(listings[1].begin(), listings[1].end());
        std::shuffle(listings[2].begin(), listings[2].end(), random);
        std::shuffle(listings[3].begin(), listings[3].end(), random);
        for (const std::vector<pass_candidate>& listing : listings) {
            pass_candidates set(c.capacity);
            for (const pass_candidate& f : listing) {
                set.offer(f);
                ASSERT_LE(set.size(), c.capacity);
            }
            EXPECT_EQ(set.overflowed(), c.overflowed) << c.capacity << " of " << c.files;
            const std::vector<pass_candidate> taken = set.take_in_order();
            ASSERT_EQ(taken.size(), expected.size()) << c.capacity << " of " << c.files;
            for (size_t i = 0; i < taken.size(); ++i) {
                EXPECT_EQ(taken[i].name, expected[i].name) << "#" << i;
            }
            // The set is empty and fresh for the next pass.
            EXPECT_EQ(set.size(), 0u);
            EXPECT_FALSE(set.overflowed());
        }
    }
}

TEST(PassCandidates, StartThenDeviceKeyThenNameDecideTheOrder) {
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
