// The refresh through a database that goes away and comes back, on a server of this test's
// own (stopping the shared one would pull it from under tests running in parallel). A binary
// of its own: the library must read this server's port, which it does only once per process.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "registry/device_refresh.h"
#include "registry/deviceinfo_manager.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_database.h"
#include "tests/support/test_database_settings.h"

namespace {

const std::string kInitLine =
    " ********************* mysql_init sucess *****************************.\n ";

std::string refresh() {
    fflush(stdout);
    testing::internal::CaptureStdout();
    update_deviceinfo();
    return testing::internal::GetCapturedStdout();
}

class DatabaseOutage : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<temp_dir>();
        server_ = mariadb_test_server::start_private(dir_->path());
        if (server_)
            server_->export_port();
    }
    static void TearDownTestSuite() {
        server_.reset();  // stops and wipes the server before its directory goes
        dir_.reset();
    }
    void SetUp() override { ASSERT_TRUE(server_) << "private server did not start"; }

    static std::unique_ptr<temp_dir> dir_;
    static std::unique_ptr<mariadb_test_server> server_;
};

std::unique_ptr<temp_dir> DatabaseOutage::dir_;
std::unique_ptr<mariadb_test_server> DatabaseOutage::server_;

TEST_F(DatabaseOutage, RefreshCarriesOnThroughAStoppedDatabase) {
    scratch_database db(*server_);
    use_test_database_settings(db);
    ASSERT_TRUE(db.insert_channels({{"outage-cam", "1", "AK1", "SK1", "0", "rtsp://one"}}));
    ASSERT_EQ(kInitLine + "the number of the result is 1\n", refresh());

    ASSERT_TRUE(server_->stop());
    const std::string out = refresh();
    const std::string prefix = kInitLine + "mysql_real_connect Can't connect";
    EXPECT_EQ(prefix, out.substr(0, prefix.size())) << out;
    EXPECT_EQ("AK1", CDeviceinfoManager::getInstance()->getdeviceinfo("outage-cam1").access_key);

    ASSERT_TRUE(server_->start());
    ASSERT_TRUE(db.sql("UPDATE pxq_channel SET ACCESS_KEY='AK2'"));
    EXPECT_EQ(kInitLine + "the number of the result is 1\n", refresh());
    EXPECT_EQ("AK2", CDeviceinfoManager::getInstance()->getdeviceinfo("outage-cam1").access_key);
}

}  // namespace
