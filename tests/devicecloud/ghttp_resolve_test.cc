// The resolver's words for a failed look-up, from the client's one look-up thread: the text
// each caller gets, alone and with many callers asking at once. Only names the resolver settles
// without asking a name server (a number, a label longer than 63 bytes), so no packet leaves.
#include <gtest/gtest.h>
#include <netdb.h>

#include <string>
#include <thread>
#include <vector>

#include "devicecloud/ghttp_resolve.h"

namespace {

constexpr int64_t kBudgetMs = 10000;

std::string refused_name(char letter) {
    return std::string(64, letter) + ".invalid";
}

TEST(GhttpResolve, TellsTheResolverWordsOrNothing) {
    const struct {
        std::string host;
        std::string failure;
    } cases[] = {
        {"127.0.0.1", ""},
        {"::1", ""},
        {refused_name('a'), gai_strerror(EAI_NONAME)},
        {refused_name('b'), gai_strerror(EAI_NONAME)},
        {refused_name('a'), gai_strerror(EAI_NONAME)},  // asked again after its answer
    };
    for (const auto& c : cases)
        EXPECT_EQ(ghttp_lookup_failure(c.host, kBudgetMs), c.failure) << c.host;
}

// Many transfers failing on one name at once all get its words, and each of them its own
// name's words when they ask one after the other.
TEST(GhttpResolve, CallersAskingAtOnceAllGetTheWords) {
    constexpr int kCallers = 8;
    constexpr int kRounds = 20;
    std::vector<int> told(kCallers, 0);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([i, &told] {
            for (int round = 0; round < kRounds; ++round) {
                if (ghttp_lookup_failure(refused_name('c'), kBudgetMs) ==
                    gai_strerror(EAI_NONAME)) {
                    ++told[static_cast<size_t>(i)];
                }
            }
        });
    }
    for (auto& caller : callers)
        caller.join();
    for (int i = 0; i < kCallers; ++i)
        EXPECT_EQ(told[static_cast<size_t>(i)], kRounds) << "caller " << i;
}

}  // namespace
