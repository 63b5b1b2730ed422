/*
 * Turns an INI file into settings through one table, whose rows tie a section and key to a default
 * and a settings_values member. read_settings fills a settings_values with text and touches no
 * globals; apply_settings then copies the values into globals, and only there does the upload rate
 * become a number.
 */
#include "service/settings_table.h"

#include <INIReader.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "service/settings.h"

const char kDefaultAppId[] = "gw7segupload1";

namespace {

// The member pointer lets one loop fill every field, so a new setting needs a row here, plus a
// line in apply_settings if a global carries it.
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
    {"CLOUD", "CA_FILE", "", &settings_values::ca_file},
    {"CLOUD", "MAX_UPLOAD_KBPS", "0", &settings_values::upload_kbps},
};

// A non-negative whole number of KiB/s; anything else leaves uploads uncapped.
int64_t parse_kbps(const std::string& text) {
    // strtoll reports overflow through errno but never clears it, so a stale error would reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // "512" gives 512; "512k" stops at the k, "" has no digits and "-1" is negative, so these give
    // 0.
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

// interface_name gets no global here; check_database, for one, reads it from the values.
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
    g_ca_file = values.ca_file;
    g_max_upload_kbps = parse_kbps(values.upload_kbps);
}
