// The daemon's settings in one table: INI section, key and default of every value read from
// configstorage.ini, in reading order. read_settings() is a pure read of one file (safe from
// any thread); apply_settings() writes the process-wide g_ settings, main thread at start-up.
#pragma once

#include <string>

// Application id used when APP APPID is missing or empty.
extern const char kDefaultAppId[];

// Everything the daemon takes from configstorage.ini.
struct settings_values {
    std::string bucket;          // STORAGE BUCKET
    std::string ak;              // STORAGE AK
    std::string sk;              // STORAGE SK
    std::string interface_name;  // DATAMATCH NAME: only used to find the database host
    std::string appid;           // APP APPID
    std::string mysql_username;  // MYSQL USERNAME
    std::string mysql_passwd;    // MYSQL PASSWD
    std::string mysql_dbname;    // MYSQL DATABASE
    std::string upload_url;      // CLOUD UPLOAD_URL
    std::string device_api_url;  // CLOUD DEVICE_API_URL
    std::string metrics_file;    // STATUS METRICS_FILE: empty writes no metrics
    std::string quiet_seconds;   // UPLOAD QUIET_SECONDS
    // CLOUD RETRY_MAX_SECONDS
    std::string retry_max_seconds;
    std::string ca_file;       // CLOUD CA_FILE
    std::string upload_kbps;   // CLOUD MAX_UPLOAD_KBPS
    std::string keep_free_mb;  // UPLOAD KEEP_FREE_MB
    std::string transfers;     // UPLOAD TRANSFERS
};

// One row of the table.
struct setting_entry {
    const char* section;
    const char* key;
    const char* default_value;
    std::string settings_values::*field;
};

// The table, in the order the keys are read; count in *count.
const setting_entry* settings_table(size_t* count);

// Reads the file at path with INIReader, key by key in table order. Section and key names
// match regardless of case; a missing file, unparsable lines, missing keys and empty values
// all give the defaults.
settings_values read_settings(const std::string& path);

// Copies the values into g_bucket, g_ak, g_sk, g_appid, mysql_*, g_upload_url,
// g_device_api_url, g_metrics_file, g_quiet_seconds, g_retry_max_seconds, g_ca_file and
// g_max_upload_kbps, g_keep_free_mb, g_transfers (g_hostip is found separately).
void apply_settings(const settings_values& values);

// A setting that is a whole number from min to max (digits only, at most six); anything else
// gives fallback.
int whole_number_setting(const std::string& text, int min, int max, int fallback);

// QUIET_SECONDS as a number: whole seconds from 0 to 86400; anything else gives the default 2.
int quiet_seconds_of(const std::string& text);

// TRANSFERS as a number: files sent at once, from 1 to 16; anything else gives the default 4.
int transfers_of(const std::string& text);

// KEEP_FREE_MB as a number: whole MiB from 0 to 999999; anything else gives 0 (no guard).
int keep_free_mb_of(const std::string& text);
