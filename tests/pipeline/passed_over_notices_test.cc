// Tests of announce-once for passed-over files.
#include "pipeline/passed_over_notices.h"

#include <gtest/gtest.h>

namespace {

TEST(PassedOverNotices, OnceForEachReasonAndAfreshAfterTheFileWasTakenUp) {
    passed_over_notices n;
    const struct {
        const char* step;  // "skip", "take" or "sweep" (a complete pass that met only a.ts)
        const char* name;
        const char* reason;
        bool announced;
    } steps[] = {
        {"skip", "a.ts", "channel unknown", true},
        {"skip", "a.ts", "channel unknown", false},
        {"skip", "b.ts", "channel unknown", true},
        {"skip", "a.ts", "no sub-stream URL", true},
        {"skip", "a.ts", "no sub-stream URL", false},
        {"skip", "a.ts", "still being written", true},  // a reason of another caller
        {"take", "a.ts", "", false},
        {"skip", "a.ts", "still being written", true},
        {"sweep", "a.ts", "still being written", false},
        {"skip", "b.ts", "channel unknown", true},  // b.ts was gone from that pass
    };
    for (const auto& s : steps) {
        const std::string step = s.step;
        if (step == "take") {
            n.taken(s.name);
        } else if (step == "sweep") {
            n.begin_pass();
            EXPECT_EQ(n.first_time(s.name, s.reason), s.announced);
            n.end_complete_pass();
            EXPECT_EQ(n.size(), 1u);
        } else {
            EXPECT_EQ(n.first_time(s.name, s.reason), s.announced) << s.name << " " << s.reason;
        }
    }
}

}  // namespace
