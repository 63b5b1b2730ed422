// Regression: the media kit's file written back from the store must read back as the same
// store. Keys whose section holds a dot followed by text that the reader takes for a line of
// its own ("=", a comment sign, a section line, blanks at a part's end) were written under
// their first dot and came back as other keys, or not at all. The first case is the input
// the media-kit fuzz target found.
#include <gtest/gtest.h>

#include <string>

#include "platform/mediakit/config_store.h"

TEST(MediaConfigRegression, WrittenFileReadsBackAsTheSameStore) {
    const std::string cases[] = {
        std::string("[\x8a\x8a[\x93.\xf3\xd6\x93\x93=\x93\x93\x93\x93\x93\x93\x93]\n\xd4N\n\"\n"
                    "\xc9\x31=",
                    28),
        "[a.b=c]\nk=v\n",  // "=" after the section's dot
        "[s.[x]\ny=z]\n",  // the written entry line looks like a section line
        "[a.;c]\nk=v\n",   // the written entry line looks like a comment
        "[a. b]\nk=v\n",   // a blank after the section's dot
    };
    for (const std::string& text : cases) {
        mediakit::ConfigStore store;
        store.parse(text);
        const std::string written = store.dump();
        mediakit::ConfigStore reread;
        reread.parse(written);
        EXPECT_EQ(reread.snapshot(), store.snapshot()) << "file:\n"
                                                       << text << "\nwritten:\n"
                                                       << written;
    }
}
