// Tests of the per-file back-off: a failed file waits alone and is forgotten once gone.
#include "pipeline/file_backoff.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

TEST(FileBackoff, AFailedFileWaitsAloneAndIsForgottenOnceGone) {
    file_backoff files(std::chrono::seconds(60), [] { return 0.999; });
    const backoff_clock::time_point t0{};
    files.begin_pass();
    files.failed("a.ts", t0);
    EXPECT_TRUE(files.waiting("a.ts", t0 + milliseconds(100)));
    EXPECT_FALSE(files.waiting("b.ts", t0 + milliseconds(100))) << "other files go on";
    EXPECT_FALSE(files.waiting("a.ts", t0 + milliseconds(500)));
    files.failed("a.ts", t0);
    EXPECT_TRUE(files.waiting("a.ts", t0 + milliseconds(900))) << "second failure: up to 1 s";
    files.end_complete_pass();
    EXPECT_EQ(files.size(), 1u) << "met in this pass, kept";

    // A complete pass that did not meet the file drops its entry.
    files.begin_pass();
    files.end_complete_pass();
    EXPECT_EQ(files.size(), 0u);

    files.begin_pass();
    files.failed("c.ts", t0);
    files.succeeded("c.ts");
    EXPECT_EQ(files.size(), 0u);
}

}  // namespace
