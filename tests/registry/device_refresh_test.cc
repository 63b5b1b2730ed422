// The registry refresh against the private MariaDB server: what a pass stores, what it prints
// byte for byte, and that failing passes change nothing. The daemon's own connect is used:
// host 127.0.0.1, port 0, so the port comes from MYSQL_TCP_PORT.
#include "registry/device_refresh.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "registry/deviceinfo_manager.h"
#include "tests/support/test_database.h"
#include "tests/support/test_database_settings.h"

namespace {

const std::string kInitLine =
    " ********************* mysql_init sucess *****************************.\n ";

std::string count_line(int n) {
    return "the number of the result is " + std::to_string(n) + "\n";
}

// Everything one pass prints.
std::string refresh() {
    fflush(stdout);
    testing::internal::CaptureStdout();
    update_deviceinfo();
    return testing::internal::GetCapturedStdout();
}

deviceinfo lookup(const std::string& key) {
    return CDeviceinfoManager::getInstance()->getdeviceinfo(key);
}

void expect_record(const std::string& key, const deviceinfo& want) {
    SCOPED_TRACE("device key " + key);
    const deviceinfo got = lookup(key);
    EXPECT_EQ(want.access_key, got.access_key);
    EXPECT_EQ(want.secret_key, got.secret_key);
    EXPECT_EQ(want.device_key, got.device_key);
    EXPECT_EQ(want.channel_index, got.channel_index);
    EXPECT_EQ(want.sub_rtsp, got.sub_rtsp);
}

class DeviceRefresh : public testing::Test {
  protected:
    void SetUp() override { use_test_database_settings(db_); }

    scratch_database db_;  // its first use exports MYSQL_TCP_PORT before the library starts
};

TEST_F(DeviceRefresh, PassFillsRegistryWithDeviceKeysAndMembers) {
    ASSERT_TRUE(db_.insert_channels({
        {"fill-34020000001320000001", "1", "AK1", "SK1", "0", "rtsp://127.0.0.1/sub1"},
        {"fill-34020000001320000001", "2", "AK2", "SK2", "1", "rtsp://127.0.0.1/sub2"},
        {"fill-Cam", "17", " ak with blanks ", "sk/+=", "12", "rtsp://u:p@127.0.0.1:554/x?y=1"},
    }));

    EXPECT_EQ(kInitLine + count_line(3), refresh());

    expect_record("fill-340200000013200000011",
                  {"AK1", "SK1", "fill-340200000013200000011", "0", "rtsp://127.0.0.1/sub1"});
    expect_record("fill-340200000013200000012",
                  {"AK2", "SK2", "fill-340200000013200000012", "1", "rtsp://127.0.0.1/sub2"});
    expect_record("fill-Cam17", {" ak with blanks ", "sk/+=", "fill-Cam17", "12",
                                 "rtsp://u:p@127.0.0.1:554/x?y=1"});
    expect_record("fill-cam17", deviceinfo{});
}

TEST_F(DeviceRefresh, LaterPassReplacesChangedRowsAndKeepsDeletedOnes) {
    ASSERT_TRUE(db_.insert_channels({
        {"later-a", "1", "AK-a", "SK-a", "1", "rtsp://a"},
        {"later-b", "2", "AK-b", "SK-b", "2", "rtsp://b"},
        {"later-c", "3", "AK-c", "SK-c", "3", "rtsp://c"},
    }));
    EXPECT_EQ(kInitLine + count_line(3), refresh());

    // a: new keys and an emptied sub-stream URL; b: gone; c: renumbered (a new key).
    ASSERT_TRUE(
        db_.sql("UPDATE pxq_channel SET ACCESS_KEY='AK-a2', SECRET_KEY='SK-a2', SUB_RTSP='' "
                "WHERE DEVICE_INDEX_CODE='later-a'; "
                "DELETE FROM pxq_channel WHERE DEVICE_INDEX_CODE='later-b'; "
                "UPDATE pxq_channel SET NUMBER=33 WHERE DEVICE_INDEX_CODE='later-c'"));
    EXPECT_EQ(kInitLine + count_line(2), refresh());

    expect_record("later-a1", {"AK-a2", "SK-a2", "later-a1", "1", ""});
    expect_record("later-b2", {"AK-b", "SK-b", "later-b2", "2", "rtsp://b"});
    expect_record("later-c3", {"AK-c", "SK-c", "later-c3", "3", "rtsp://c"});
    expect_record("later-c33", {"AK-c", "SK-c", "later-c33", "3", "rtsp://c"});
}

// One camera's segments would be stored and reported under the other's identity: the pass
// says so, naming the key and both channel indexes but no credential, and the later row wins.
TEST_F(DeviceRefresh, RowsWhoseKeysJoinToTheSameTextLeaveTheLaterOneAndAreNamed) {
    ASSERT_TRUE(db_.insert_channels({
        {"join-AB", "11", "AK-first", "SK-first", "1", "rtsp://first"},
        {"join-other", "1", "AK-other", "SK-other", "7", "rtsp://other"},
        {"join-AB1", "1", "AK-second", "SK-second", "2", "rtsp://second"},
    }));
    EXPECT_EQ(kInitLine + count_line(3) +
                  "device key join-AB11 is on two rows, channel index 1 and channel index 2: "
                  "the later row is used\n",
              refresh());
    expect_record("join-AB11", {"AK-second", "SK-second", "join-AB11", "2", "rtsp://second"});
}

TEST_F(DeviceRefresh, ZeroRowsPrintsCountZeroAndLeavesTheRegistry) {
    const deviceinfo kept{"AK-z", "SK-z", "zero-kept1", "4", "rtsp://z"};
    CDeviceinfoManager::getInstance()->insertorupdate("zero-kept1", kept);
    EXPECT_EQ(kInitLine + count_line(0), refresh());
    expect_record("zero-kept1", kept);
}

TEST_F(DeviceRefresh, RowsWithoutAKeyColumnAreSkippedOtherNullsReadAsEmpty) {
    ASSERT_TRUE(db_.insert_channels({
        {std::nullopt, "5", "AK-n1", "SK-n1", "1", "rtsp://n1"},
        {"null-code", std::nullopt, "AK-n2", "SK-n2", "2", "rtsp://n2"},
        {"null-members", "7", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"null-after", "8", "AK-n4", "SK-n4", "4", "rtsp://n4"},
    }));

    // Every row counts; the keyless ones just never reach the registry.
    EXPECT_EQ(kInitLine + count_line(4), refresh());
    expect_record("5", deviceinfo{});
    expect_record("null-code", deviceinfo{});
    expect_record("null-members7", {"", "", "null-members7", "", ""});
    expect_record("null-after8", {"AK-n4", "SK-n4", "null-after8", "4", "rtsp://n4"});
}

TEST_F(DeviceRefresh, BinaryBytesAndLongTextsArriveByteForByte) {
    // Room for a 2 MiB key and raw bytes that are no valid text.
    ASSERT_TRUE(
        db_.sql("ALTER TABLE pxq_channel MODIFY ACCESS_KEY LONGTEXT NULL, "
                "MODIFY SUB_RTSP LONGBLOB NULL"));
    std::string all_bytes;
    for (int b = 0; b < 256; ++b)
        all_bytes += static_cast<char>(b);
    const std::string code("bin-\0\x01\t\n'\"\\%\x7f\xc3\xa9", 16);
    const std::string long_key(2 * 1024 * 1024, 'k');
    ASSERT_TRUE(db_.insert_channels({{code, "9", long_key, "SK", "", all_bytes}}));

    EXPECT_EQ(kInitLine + count_line(1), refresh());
    expect_record(code + "9", {long_key, "SK", code + "9", "", all_bytes});
    expect_record("bin-", deviceinfo{});
}

TEST_F(DeviceRefresh, ThousandsOfRowsAreAllStoredInOnePass) {
    constexpr int kRows = 5000;
    std::vector<channel_row> rows;
    for (int i = 0; i < kRows; ++i) {
        const std::string n = std::to_string(i);
        rows.push_back({"many-", n, "AK" + n, "SK" + n, n, "rtsp://127.0.0.1/" + n});
    }
    ASSERT_TRUE(db_.insert_channels(rows));

    EXPECT_EQ(kInitLine + count_line(kRows), refresh());
    for (int i : {0, 1, 2499, kRows - 1}) {
        const std::string n = std::to_string(i);
        expect_record("many-" + n, {"AK" + n, "SK" + n, "many-" + n, n, "rtsp://127.0.0.1/" + n});
    }
}

TEST_F(DeviceRefresh, FailedQueryPrintsOneLineAndChangesNothing) {
    const deviceinfo kept{"AK-q", "SK-q", "query-kept1", "1", "rtsp://q"};
    CDeviceinfoManager::getInstance()->insertorupdate("query-kept1", kept);
    ASSERT_TRUE(db_.insert_channels({{"query-kept", "1", "AK-new", "SK-new", "2", "rtsp://new"}}));
    ASSERT_TRUE(db_.sql("ALTER TABLE pxq_channel DROP COLUMN SUB_RTSP"));

    // The server words the end of this message differently between versions.
    const std::string out = refresh();
    const std::string start = kInitLine + "mysql_query Unknown column 'v.SUB_RTSP' in '";
    EXPECT_EQ(start, out.substr(0, start.size())) << out;
    EXPECT_EQ(out.size() - 1, out.find('\n', kInitLine.size())) << "one line only: " << out;
    expect_record("query-kept1", kept);

    ASSERT_TRUE(db_.sql("DROP TABLE pxq_channel"));
    EXPECT_EQ(kInitLine + "mysql_query Table '" + db_.name() + ".pxq_channel' doesn't exist\n",
              refresh());
    expect_record("query-kept1", kept);
}

// A pass that cannot connect prints the init line and the connect line, nothing else, never
// the password, and leaves every record as it was.
TEST_F(DeviceRefresh, FailedConnectPrintsTheConnectLineAndChangesNothing) {
    const deviceinfo kept{"AK-old", "SK-old", "connect-kept1", "1", "rtsp://old"};
    CDeviceinfoManager::getInstance()->insertorupdate("connect-kept1", kept);
    ASSERT_TRUE(
        db_.insert_channels({{"connect-kept", "1", "AK-new", "SK-new", "2", "rtsp://new"}}));

    struct test_case {
        const char* name;
        std::string host, user, password, database;
        const char* error_part;
    };
    const test_database_coordinates& c = db_.server().coordinates();
    const std::vector<test_case> cases = {
        // The server listens on 127.0.0.1 only: nothing answers on this address and port.
        {"nothing listening", "127.0.0.2", c.user, c.password, db_.name(), "Can't connect"},
        {"bad password", "127.0.0.1", c.user, "wrong-" + c.password, db_.name(), "Access denied"},
        {"unknown user", "127.0.0.1", "nobody", c.password, db_.name(), "Access denied"},
        {"unknown database", "127.0.0.1", c.user, c.password, "segup_t_missing", "segup_t_missing"},
    };
    for (const test_case& k : cases) {
        SCOPED_TRACE(k.name);
        g_hostip = k.host;
        change_live_settings([&k](live_settings& s) {
            s.mysql_username = k.user;
            s.mysql_passwd = k.password;
            s.mysql_dbname = k.database;
        });

        const std::string out = refresh();
        const std::string prefix = kInitLine + "mysql_real_connect ";
        ASSERT_EQ(prefix, out.substr(0, prefix.size())) << out;
        const std::string line = out.substr(prefix.size());
        EXPECT_NE(std::string::npos, line.find(k.error_part)) << line;
        EXPECT_EQ(line.size() - 1, line.find('\n')) << "one line only: " << line;
        EXPECT_EQ(std::string::npos, out.find(c.password)) << "password printed: " << out;
        expect_record("connect-kept1", kept);
    }

    // Once the database is reachable again, the next pass fills the registry.
    use_test_database_settings(db_);
    EXPECT_EQ(kInitLine + count_line(1), refresh());
    expect_record("connect-kept1", {"AK-new", "SK-new", "connect-kept1", "2", "rtsp://new"});
}

}  // namespace
