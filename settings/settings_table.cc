// Reading configstorage.ini into settings_values and copying them into the process-wide
// settings; see settings_table.h for who calls what, and on which thread.
#include "settings/settings_table.h"

#include <INIReader.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "settings/settings.h"

const char kDefaultAppId[] = "gw7segupload1";

namespace {

const setting_entry kSettings[] = {
    {"STORAGE", "BUCKET", "videobucket", &settings_values::bucket},
    {"STORAGE", "AK", "", &settings_values::ak},
    {"STORAGE", "SK", "", &settings_values::sk},
    {"DATAMATCH", "NAME", "enp2s0", &settings_values::interface_name},
    {"APP", "APPID", kDefaultAppId, &settings_values::appid},
    {"MYSQL", "USERNAME", "test", &settings_values::mysql_username},
    {"MYSQL", "PASSWD", "", &settings_values::mysql_passwd},
    {"MYSQL", "DATABASE", "test", &settings_values::mysql_dbname},
    {"CLOUD", "UPLOAD_URL", "http://127.0.0.1:9780", &settings_values::upload_url},
    {"CLOUD", "DEVICE_API_URL", "http://127.0.0.1:9781", &settings_values::device_api_url},
    {"STATUS", "METRICS_FILE", "", &settings_values::metrics_file},
    {"UPLOAD", "QUIET_SECONDS", "2", &settings_values::quiet_seconds},
    {"CLOUD", "RETRY_MAX_SECONDS", "60", &settings_values::retry_max_seconds},
    {"CLOUD", "CA_FILE", "", &settings_values::ca_file},
    {"CLOUD", "MAX_UPLOAD_KBPS", "0", &settings_values::upload_kbps},
    {"UPLOAD", "KEEP_FREE_MB", "0", &settings_values::keep_free_mb},
    {"UPLOAD", "TRANSFERS", "4", &settings_values::transfers},
};

constexpr int kDefaultQuietSeconds = 2;
constexpr int kMaxQuietSeconds = 86400;
constexpr int kDefaultTransfers = 4;
constexpr int kMaxTransfers = 16;

// A non-negative whole number of KiB/s; anything else leaves uploads uncapped.
int64_t parse_kbps(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno != 0 || value < 0)
        return 0;
    return value;
}

}  // namespace

const setting_entry* settings_table(size_t* count) {
    *count = std::size(kSettings);
    return kSettings;
}

settings_values read_settings(const std::string& path) {
    // A missing or unreadable file leaves the reader empty (ParseError() != 0), and a file
    // with bad lines keeps its good ones: either way GetString falls back per key.
    INIReader reader(path);
    settings_values values;
    for (const setting_entry& s : kSettings) {
        values.*s.field = reader.GetString(s.section, s.key, s.default_value);
    }
    return values;
}

void apply_settings(const settings_values& values) {
    g_bucket = values.bucket;
    g_ak = values.ak;
    g_sk = values.sk;
    g_appid = values.appid;
    mysql_username = values.mysql_username;
    mysql_passwd = values.mysql_passwd;
    mysql_dbname = values.mysql_dbname;
    g_upload_url = values.upload_url;
    g_device_api_url = values.device_api_url;
    g_metrics_file = values.metrics_file;
    g_quiet_seconds = quiet_seconds_of(values.quiet_seconds);
    g_retry_max_seconds = values.retry_max_seconds;
    g_ca_file = values.ca_file;
    g_max_upload_kbps = parse_kbps(values.upload_kbps);
    g_keep_free_mb = keep_free_mb_of(values.keep_free_mb);
    g_transfers = transfers_of(values.transfers);
}

int whole_number_setting(const std::string& text, int min, int max, int fallback) {
    if (text.empty() || text.size() > 6 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return fallback;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value >= min && value <= max ? static_cast<int>(value) : fallback;
}

int quiet_seconds_of(const std::string& text) {
    return whole_number_setting(text, 0, kMaxQuietSeconds, kDefaultQuietSeconds);
}

int transfers_of(const std::string& text) {
    return whole_number_setting(text, 1, kMaxTransfers, kDefaultTransfers);
}

int keep_free_mb_of(const std::string& text) {
    // A value that cannot be read leaves the guard off: nothing is deleted unsent by mistake.
    return whole_number_setting(text, 0, 999999, 0);
}
