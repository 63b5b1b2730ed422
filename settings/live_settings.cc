// The snapshot of the settings that may change while the daemon runs, behind one mutex held
// only to copy the pointer: a reader keeps its snapshot alive for as long as it uses it.
#include "settings/live_settings.h"

#include <utility>

#include "common/annotated_mutex.h"

namespace {

annotated_mutex g_mutex;
std::shared_ptr<const live_settings> g_current GUARDED_BY(g_mutex) =
    std::make_shared<const live_settings>(live_settings_of(settings_values{}));

}  // namespace

live_settings live_settings_of(const settings_values& values) {
    const auto whole = [&values](std::string settings_values::*field) {
        return static_cast<int>(whole_number_setting(values, field));
    };
    live_settings s;
    s.bucket = values.bucket;
    s.ak = values.ak;
    s.sk = values.sk;
    s.appid = values.appid;
    s.mysql_username = values.mysql_username;
    s.mysql_passwd = values.mysql_passwd;
    s.mysql_dbname = values.mysql_dbname;
    s.upload_url = values.upload_url;
    s.device_api_url = values.device_api_url;
    s.ca_file = values.ca_file;
    s.quiet_seconds = whole(&settings_values::quiet_seconds);
    s.retry_max_seconds = whole(&settings_values::retry_max_seconds);
    s.keep_free_mb = whole(&settings_values::keep_free_mb);
    // A value that cannot be read leaves uploads uncapped, as at start-up.
    upload_timetable::parse(values.upload_kbps, &s.upload_cap);
    return s;
}

std::shared_ptr<const live_settings> live_settings_now() {
    const annotated_lock lock(g_mutex);
    return g_current;
}

void publish_live_settings(live_settings values) {
    auto next = std::make_shared<const live_settings>(std::move(values));
    const annotated_lock lock(g_mutex);
    g_current = std::move(next);
}
