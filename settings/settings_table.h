// The daemon's settings in one table: INI section, key and default of every value read from
// configstorage.ini, in reading order, and the range of each whole number. read_settings() is
// a pure read of one file (safe from any thread); apply_settings() writes the process-wide g_
// settings and the first live snapshot, main thread at start-up; the --check lines judge values by
// the same rows.
#pragma once

#include <cstddef>
#include <cstdint>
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
    std::string ca_file;          // CLOUD CA_FILE
    std::string upload_kbps;      // CLOUD MAX_UPLOAD_KBPS: a number or a timetable
    std::string keep_free_mb;     // UPLOAD KEEP_FREE_MB
    std::string transfers;        // UPLOAD TRANSFERS
    std::string listing_seconds;  // UPLOAD LISTING_SECONDS
};

// One row of the table. A whole-number setting also holds its range: its value is plain
// decimal digits (no sign, blank or unit, at most kMaxSettingDigits of them) from min to max,
// and any other text gives the default, which is written only here, in the row.
struct setting_entry {
    const char* section;
    const char* key;
    const char* default_value;
    std::string settings_values::*field;
    bool whole_number = false;
    int64_t min = 0;
    int64_t max = 0;
};

// The longest text a whole-number setting may be: longer ones are typing slips, and nine
// digits keep every value inside an int.
constexpr size_t kMaxSettingDigits = 9;

// The table, in the order the keys are read; count in *count.
const setting_entry* settings_table(size_t* count);

// The row of section/key, names matched regardless of case; nullptr for a name the daemon
// does not know.
const setting_entry* find_setting(const char* section, const char* key);

// Reads the file at path with INIReader, key by key in table order. Section and key names
// match regardless of case; a missing file, unparsable lines, missing keys and empty values
// all give the defaults. The file is opened without following a link or waiting on a FIFO,
// and obeyed only when it is a regular file owned by the daemon's account (or root) that no
// one else may write: otherwise every value is its default and the answer is the one line that
// says so (file, owner, mode, what to do); empty when the file was read or is absent.
std::string read_settings_file(const std::string& path, settings_values* values);
// The same, without the refusal's line.
settings_values read_settings(const std::string& path);

// Copies the values into g_bucket, g_ak, g_sk, g_appid, mysql_*, g_upload_url,
// g_device_api_url, g_metrics_file, g_quiet_seconds, g_retry_max_seconds, g_ca_file,
// g_upload_timetable (and its problem), g_keep_free_mb, g_transfers (g_hostip is found
// separately), and publishes the snapshot the other threads read (settings/live_settings.h).
void apply_settings(const settings_values& values);

// True when text is a value the whole-number row takes as it is (in range); the number then
// goes to *out.
bool whole_number_in_range(const setting_entry& row, const std::string& text, int64_t* out);

// The number the daemon uses for a whole-number setting: text when it is in the row's range,
// else the row's default.
int64_t whole_number_setting(const setting_entry& row, const std::string& text);

// The same for the row that holds field, reading it from values.
int64_t whole_number_setting(const settings_values& values, std::string settings_values::*field);
