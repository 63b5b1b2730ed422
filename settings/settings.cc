// Storage for the process-wide settings; the start-up sequence fills them.
#include "settings/settings.h"

#include "settings/settings_table.h"

namespace {

// The table's default of a whole-number setting (an empty text gives it).
int default_of(std::string settings_values::*field) {
    return static_cast<int>(whole_number_setting(settings_values{}, field));
}

}  // namespace

std::string g_bucket;
std::string g_ak;
std::string g_sk;
std::string g_appid;
std::string g_hostip;
std::string mysql_username;
std::string mysql_passwd;
std::string mysql_dbname;
std::string g_upload_url;
std::string g_device_api_url;
std::string g_metrics_file;
int g_quiet_seconds = default_of(&settings_values::quiet_seconds);
int g_transfers = default_of(&settings_values::transfers);
int g_listing_seconds = default_of(&settings_values::listing_seconds);
int g_retry_max_seconds = default_of(&settings_values::retry_max_seconds);
std::string g_ca_file;
upload_timetable g_upload_timetable;
std::string g_upload_timetable_problem;
int g_keep_free_mb = default_of(&settings_values::keep_free_mb);
