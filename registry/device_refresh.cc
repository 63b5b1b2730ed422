// update_deviceinfo: one pass that reads every channel of the gateway database into the
// device registry. Runs once on the main thread at start-up, then on the refresh timer's
// thread; passes never overlap. Each pass owns its connection and closes it on every path.
#include "registry/device_refresh.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "common/printable_text.h"
#include "common/progress_line.h"
#include "registry/deviceinfo.h"
#include "registry/deviceinfo_manager.h"
#include "registry/mysql_handles.h"
#include "settings/live_settings.h"
#include "settings/settings.h"
#include "status/metrics.h"

const char kChannelQuery[] =
    "select v.DEVICE_INDEX_CODE,v.NUMBER,v.ACCESS_KEY,v.SECRET_KEY,v.CHANNEL_INDEX,v.SUB_RTSP "
    "from pxq_channel v ;";

namespace {

// Seconds the refresh waits for the database to connect, answer or take a request; well
// inside the 10-second refresh interval.
constexpr unsigned int kDatabaseTimeoutSec = 5;

// The login methods the refresh accepts; none sends the password as it is. A server (or
// whoever answers in its place) that asks for mysql_clear_password, or for the dialog
// plugin's prompts, is refused before the password leaves the process.
const char kAllowedAuthPlugins[] =
    "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519";

// Column i of the row as bytes, NUL bytes included; a NULL column reads as empty text.
std::string column_text(MYSQL_ROW row, const unsigned long* lengths, unsigned int i) {
    if (row[i] == nullptr)
        return std::string();
    return std::string(row[i], lengths[i]);
}

// Builds the record of one pxq_channel row. A row without DEVICE_INDEX_CODE or NUMBER has no
// device key and is not taken: a partial key could match some other channel's files.
bool channel_from_row(MYSQL_ROW row, const unsigned long* lengths, deviceinfo* info) {
    if (row[0] == nullptr || row[1] == nullptr)
        return false;
    info->device_key = column_text(row, lengths, 0) + column_text(row, lengths, 1);
    info->access_key = column_text(row, lengths, 2);
    info->secret_key = column_text(row, lengths, 3);
    info->channel_index = column_text(row, lengths, 4);
    info->sub_rtsp = column_text(row, lengths, 5);
    return true;
}

// Names the key and both rows' channel indexes, never a credential.
void print_duplicate_key(const std::string& key, const std::string& earlier_index,
                         const std::string& later_index) {
    progress_line(
        "device key %s is on two rows, channel index %s and channel index %s: the later row "
        "is used\n",
        printable_text(key).c_str(), printable_text(earlier_index).c_str(),
        printable_text(later_index).c_str());
}

}  // namespace

void set_database_options(MYSQL* mysql) {
    // A server that takes the connection but never answers (hung, or stopped) must not hold
    // the refresh, and with it the daemon's stop, for ever: every wait ends after a few
    // seconds with the failing call's line, and the next refresh tries again.
    const unsigned int timeout_sec = kDatabaseTimeoutSec;
    mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout_sec);
    mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &timeout_sec);
    mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &timeout_sec);
    mysql_options(mysql, MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuthPlugins);
}

void update_deviceinfo() {
    mysql_handle mysql(mysql_init(nullptr));
    if (!mysql) {
        // mysql_init fails only when it cannot allocate the handle, and then there is no
        // handle to ask for the error text.
        progress_line("mysql_init %s\n", "out of memory");
        return;
    }
    progress_line(" ********************* mysql_init sucess *****************************.\n ");

    set_database_options(mysql.get());

    // One snapshot for the whole login: a reload applies from the next refresh on. The host is
    // the interface's address found at start-up, which a reload does not change.
    const std::shared_ptr<const live_settings> settings = live_settings_now();
    if (mysql_real_connect(mysql.get(), g_hostip.c_str(), settings->mysql_username.c_str(),
                           settings->mysql_passwd.c_str(), settings->mysql_dbname.c_str(), 0,
                           nullptr, 0) == nullptr) {
        const std::string error = mysql_error(mysql.get());
        mysql.reset();
        progress_line("mysql_real_connect %s\n", error.c_str());
        return;
    }

    if (mysql_query(mysql.get(), kChannelQuery) != 0) {
        progress_line("mysql_query %s\n", mysql_error(mysql.get()));
        return;
    }
    mysql_result result(mysql_store_result(mysql.get()));
    if (!result) {
        progress_line("mysql_store_result %s\n", mysql_error(mysql.get()));
        return;
    }
    const int count = static_cast<int>(mysql_num_rows(result.get()));
    progress_line("the number of the result is %d\n", count);

    // Rows are applied one at a time in result order, so of two rows with the same device
    // key the later one stays; the registry lock is taken once per row, never for the pass.
    // Such a pair is named, since one camera's segments would go out under the other's
    // identity: channel index of each key's latest row in this pass.
    std::map<std::string, std::string> seen;
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        deviceinfo info;
        if (!channel_from_row(row, lengths, &info))
            continue;
        auto earlier = seen.find(info.device_key);
        if (earlier != seen.end()) {
            print_duplicate_key(info.device_key, earlier->second, info.channel_index);
            earlier->second = info.channel_index;
        } else {
            seen.emplace(info.device_key, info.channel_index);
        }
        CDeviceinfoManager::getInstance()->insertorupdate(info.device_key, info);
    }
    metrics_registry_refreshed(CDeviceinfoManager::getInstance()->size());
}
