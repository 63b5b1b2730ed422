// The log record format, the file channel's append and failure behaviour, and the
// asynchronous writer's promise to write every queued record before it ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "platform/toolkit/async_log_writer.h"
#include "platform/toolkit/log_channel.h"
#include "platform/toolkit/log_format.h"
#include "platform/toolkit/logger.h"
#include "tests/platform/recording_channel.h"
#include "tests/support/read_whole.h"
#include "tests/support/temp_dir.h"

namespace {

// Builds a record with fixed contents, so a test can spell out the expected text in full. The time
// is set from local calendar fields, which lets the expected 2026-03-04 05:06:07.089 hold in any
// time zone.
toolkit::LogContext make_context(toolkit::LogLevel level, const std::string& message) {
    toolkit::LogContext ctx;
    ctx.level = level;
    // A full path on purpose: the expected record shows only its last part, config.cc.
    ctx.file = "/src/segup/platform/mediakit/config.cc";
    ctx.function = "loadIniConfig";
    ctx.line = 42;
    ctx.message = message;
    struct tm tm {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;  // March
    tm.tm_mday = 4;
    tm.tm_hour = 5;
    tm.tm_min = 6;
    tm.tm_sec = 7;
    // A negative value lets mktime work out whether daylight saving applies on that date; 0 would
    // shift the hour in a zone where it does.
    tm.tm_isdst = -1;
    ctx.time.tv_sec = mktime(&tm);
    ctx.time.tv_usec = 89000;  // 89 ms
    return ctx;
}

}  // namespace

TEST(LogFormat, TwoLinesWithLevelLetterAndConsoleColourOnly) {
    struct test_case {
        toolkit::LogLevel level;
        char letter;
        const char* colour;
    };
    const test_case cases[] = {{toolkit::LTrace, 'T', "\033[34m"},
                               {toolkit::LDebug, 'D', "\033[32m"},
                               {toolkit::LInfo, 'I', "\033[36m"},
                               {toolkit::LWarn, 'W', "\033[33m"},
                               {toolkit::LError, 'E', "\033[31m"}};
    for (const test_case& c : cases) {
        toolkit::LogContext ctx = make_context(c.level, "dump ini file to:/x.ini");
        const std::string line1 = "uploader(1234) config.cc 42\n";
        const std::string line2 = std::string("2026-03-04 05:06:07.089 ") + c.letter +
                                  " | loadIniConfig dump ini file to:/x.ini";
        EXPECT_EQ(toolkit::formatLogRecord("uploader", 1234, ctx, false), line1 + line2 + "\n");
        // The colour starts after the first line and is reset before the final newline, so only
        // the second line is coloured.
        EXPECT_EQ(toolkit::formatLogRecord("uploader", 1234, ctx, true),
                  line1 + c.colour + line2 + "\033[0m\n");
    }
}

TEST(Logger, IsNamedAfterTheExecutableAndMacrosCarryTheCallSite) {
    EXPECT_EQ(toolkit::Logger::Instance().getName(), "platform_tests");
    auto channel = std::make_shared<recording_channel>();
    toolkit::Logger::Instance().add(channel);
    // Must stay directly above the WarnL statement, since the expected line number is this one
    // plus 1.
    int line = __LINE__ + 1;
    WarnL << "value " << 7;
    // Read without waiting, so the record has to reach the channel before the WarnL statement
    // ends.
    auto records = channel->records();
    ASSERT_FALSE(records.empty());
    const toolkit::LogContext& ctx = records.back();
    EXPECT_EQ(ctx.level, toolkit::LWarn);
    EXPECT_EQ(ctx.message, "value 7");
    EXPECT_EQ(ctx.line, line);
    // gtest puts the body of each TEST into a method called TestBody, and that is the function
    // name the macro picks up.
    EXPECT_EQ(ctx.function, std::string("TestBody"));
    EXPECT_NE(ctx.file.find("logger_test.cc"), std::string::npos);
}

TEST(FileChannel, AppendsPlainRecordsToAnExistingFile) {
    temp_dir dir;
    const std::string path = dir.file("d.log");
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the channel writes to it.
    std::ofstream(path) << "earlier run\n";
    toolkit::Logger logger("d");
    logger.add(std::make_shared<toolkit::FileChannel>("FileChannel", path));
    toolkit::LogContext ctx = make_context(toolkit::LError, "boom");
    logger.writeChannels(ctx);
    logger.writeChannels(ctx);
    std::string record = toolkit::formatLogRecord("d", getpid(), ctx, false);
    // A failed read becomes an empty string and shows up as a mismatch.
    EXPECT_EQ(read_whole(path).value_or(""), "earlier run\n" + record + record);
}

// Covers two causes: a parent directory that does not exist, and a path that is itself a
// directory. Returning from the calls without an exception is part of the check.
TEST(FileChannel, UnopenableFileLosesRecordsWithoutFailing) {
    temp_dir dir;
    toolkit::FileChannel missing_dir("FileChannel", dir.file("no/such/dir/d.log"));
    toolkit::FileChannel is_a_dir("FileChannel", dir.path());
    toolkit::Logger logger("d");
    toolkit::LogContext ctx = make_context(toolkit::LInfo, "lost");
    missing_dir.write(logger, ctx);
    is_a_dir.write(logger, ctx);
    missing_dir.flush();
    struct stat st;
    // A non-zero result means the channel did not create the missing directories.
    EXPECT_NE(0, stat(dir.file("no").c_str(), &st));
}

TEST(FileChannel, DefaultPathIsTheExecutablePathWithLogSuffix) {
    char exe[4096];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(toolkit::FileChannel().path(), std::string(exe, static_cast<size_t>(n)) + ".log");
}

TEST(AsyncLogWriter, WritesEveryQueuedRecordBeforeItEnds) {
    toolkit::Logger logger("async");
    auto channel = std::make_shared<recording_channel>();
    logger.add(channel);
    logger.setWriter(std::make_shared<toolkit::AsyncLogWriter>());
    const int kRecords = 2000;
    for (int i = 0; i < kRecords; ++i) {
        logger.write(
            std::make_shared<toolkit::LogContext>(make_context(toolkit::LInfo, std::to_string(i))));
    }
    logger.setWriter(nullptr);  // joins the writer's thread
    auto records = channel->records();
    // Stops the test on a wrong count, because the loop below indexes records up to kRecords - 1.
    ASSERT_EQ(records.size(), static_cast<size_t>(kRecords));
    // Message i at index i shows that the queue kept the order of writing.
    for (int i = 0; i < kRecords; ++i)
        EXPECT_EQ(records[i].message, std::to_string(i));
}
