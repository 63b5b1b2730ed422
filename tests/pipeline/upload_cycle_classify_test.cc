// Tests of the upload cycle's one classification of a directory entry: the same answer for
// the upload pass and for the backlog count of the metrics file, at every depth that can tell.
// Real files in a scratch directory, real registry entries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "pipeline/upload_cycle.h"
#include "registry/deviceinfo_manager.h"
#include "tests/support/temp_dir.h"

namespace {

upload_cycle_config config_for(const temp_dir& dir, const std::string& appid, int quiet) {
    upload_cycle_config c;
    c.recording_dir = dir.path() + "/";
    c.journal_path = dir.file(".journal");
    c.settings.appid = appid;
    c.settings.quiet_seconds = quiet;
    return c;
}

TEST(UploadCycleClassify, PassAndCountAgreeOnEveryKindOfEntry) {
    CDeviceinfoManager::getInstance()->insertorupdate(
        "CLK1", deviceinfo{"dak", "dsk", "CLK1", "7", "rtsp://127.0.0.1/sub"});
    CDeviceinfoManager::getInstance()->insertorupdate("CLK2",
                                                      deviceinfo{"dak", "dsk", "CLK2", "8", ""});
    temp_dir dir;
    const std::string file_bytes(1234, 'x');
    for (const char* name : {"notes.txt", ".1_2_CLK1.ts", "1_2.ts", "1_2_NOPE.ts", "1_2_CLK2.ts",
                             "3_4_CLK1.ts", "5_6_CLK1.ts"}) {
        std::ofstream(dir.file(name)) << file_bytes;
    }
    ASSERT_EQ(mkdir(dir.file("1_2_CLK1.ts").c_str(), 0700), 0);

    const std::string long_appid(1000, 'a');
    upload_cycle plain(config_for(dir, "app0000000001", 0));
    upload_cycle waiting(config_for(dir, "app0000000001", 3600));  // every file is fresh
    upload_cycle long_keys(config_for(dir, long_appid, 0));

    const struct {
        const char* name;
        upload_cycle* cycle;
        entry_kind by_name;
        entry_kind in_full;  // at the count's depth and at the upload's alike
        uint64_t bytes;
    } cases[] = {
        {"notes.txt", &plain, entry_kind::not_candidate, entry_kind::not_candidate, 0},
        {".1_2_CLK1.ts", &plain, entry_kind::not_candidate, entry_kind::not_candidate, 0},
        {"1_2.ts", &plain, entry_kind::bad_name, entry_kind::bad_name, 0},
        {"1_2_NOPE.ts", &plain, entry_kind::unknown_channel, entry_kind::unknown_channel, 0},
        {"1_2_CLK2.ts", &plain, entry_kind::no_substream, entry_kind::no_substream, 0},
        {"1_2_CLK1.ts", &plain, entry_kind::ready, entry_kind::not_regular_file, 0},
        {"3_4_CLK1.ts", &waiting, entry_kind::ready, entry_kind::still_being_written, 0},
        // The count once missed this one during a store back-off.
        {"5_6_CLK1.ts", &long_keys, entry_kind::ready, entry_kind::object_key_too_long, 0},
        {"5_6_CLK1.ts", &plain, entry_kind::ready, entry_kind::ready, file_bytes.size()},
    };
    for (const auto& c : cases) {
        const entry_class by_name = c.cycle->classify(c.name, classify_depth::name);
        EXPECT_EQ(by_name.kind, c.by_name) << c.name;
        for (const classify_depth depth : {classify_depth::metadata, classify_depth::upload}) {
            const entry_class full = c.cycle->classify(c.name, depth);
            EXPECT_EQ(full.kind, c.in_full) << c.name << " at depth " << static_cast<int>(depth);
            if (full.kind == entry_kind::ready) {
                EXPECT_EQ(full.bytes, c.bytes) << c.name;
                EXPECT_EQ(full.seg.device_key, "CLK1");
                EXPECT_EQ(full.info.channel_index, "7");
            }
        }
    }
}

}  // namespace
