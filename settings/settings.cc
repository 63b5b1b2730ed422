// Storage for the process-wide settings; the start-up sequence fills them.
#include "settings/settings.h"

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
int g_quiet_seconds = 2;
int g_transfers = 4;
std::string g_retry_max_seconds;
std::string g_ca_file;
int64_t g_max_upload_kbps = 0;
int g_keep_free_mb = 0;
