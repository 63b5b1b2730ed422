// Reading configstorage.ini into settings_values and copying them into the process-wide
// settings; see settings_table.h for who calls what, and on which thread.
#include "settings/settings_table.h"

#include <INIReader.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <cstdlib>
#include <iterator>

#include "common/errno_text.h"
#include "common/file_owner.h"
#include "common/printable_text.h"
#include "common/unique_fd.h"
#include "common/whole_number.h"
#include "settings/live_settings.h"
#include "settings/settings.h"

const char kDefaultAppId[] = "gw7segupload1";

namespace {

// A whole-number row: its range; any other value gives the default.
constexpr setting_entry number(const char* section, const char* key, const char* default_value,
                               std::string settings_values::*field, int64_t min, int64_t max) {
    return {section, key, default_value, field, true, min, max};
}

constexpr setting_entry kSettings[] = {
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
    number("UPLOAD", "QUIET_SECONDS", "2", &settings_values::quiet_seconds, 0, 86400),
    number("CLOUD", "RETRY_MAX_SECONDS", "60", &settings_values::retry_max_seconds, 1, 86400),
    {"CLOUD", "CA_FILE", "", &settings_values::ca_file},
    // One number (0 leaves uploads uncapped) or a timetable, read by upload_timetable.h.
    {"CLOUD", "MAX_UPLOAD_KBPS", "0", &settings_values::upload_kbps},
    // 0 leaves the disk guard off, so a value that cannot be read deletes nothing unsent.
    number("UPLOAD", "KEEP_FREE_MB", "0", &settings_values::keep_free_mb, 0, 999999),
    number("UPLOAD", "TRANSFERS", "4", &settings_values::transfers, 1, 16),
    number("UPLOAD", "LISTING_SECONDS", "5", &settings_values::listing_seconds, 1, 3600),
};

const setting_entry& row_of(std::string settings_values::*field) {
    for (const setting_entry& s : kSettings) {
        if (s.field == field) {
            return s;
        }
    }
    std::abort();  // every field has its row
}

}  // namespace

const setting_entry* settings_table(size_t* count) {
    *count = std::size(kSettings);
    return kSettings;
}

const setting_entry* find_setting(const char* section, const char* key) {
    for (const setting_entry& s : kSettings) {
        if (strcasecmp(s.section, section) == 0 && strcasecmp(s.key, key) == 0) {
            return &s;
        }
    }
    return nullptr;
}

namespace {

constexpr size_t kMaxSettingsFileBytes = 1024 * 1024;

// The file's content when it may be obeyed; otherwise *refusal says why and what to do. A
// missing file is no refusal (every setting takes its default).
std::string settings_text(const std::string& path, std::string* refusal) {
    // Neither a link followed nor a FIFO waited on: what a member of the directory's group may
    // put at a free name is refused, never obeyed.
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        if (err != ENOENT) {
            *refusal = path + (err == ELOOP ? " is a symbolic link" : ": " + errno_text(err)) +
                       ": refused; put the settings file itself there, owned by " +
                       account_name(geteuid()) + " with mode 600";
        }
        return "";
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *refusal = path +
                   " is not a regular file: refused; put the settings file itself there, "
                   "owned by " +
                   account_name(geteuid()) + " with mode 600";
        return "";
    }
    const uid_t me = geteuid();
    if (!trusted_owner(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *refusal = path + " is owned by " + account_name(st.st_uid) + " with mode " +
                   mode_text(st.st_mode) + ": refused, since someone other than " +
                   account_name(me) + (me != 0 ? " or root" : "") + " could change it; chown " +
                   account_name(me) + " " + path + " and chmod 600 " + path;
        return "";
    }
    std::string text;
    switch (read_capped(fd.get(), kMaxSettingsFileBytes, &text)) {
        case read_capped_result::read:
            return text;
        case read_capped_result::too_large:
            *refusal = path + " is larger than " + std::to_string(kMaxSettingsFileBytes) +
                       " bytes: refused; it is not a settings file";
            return "";
        case read_capped_result::failed:
            break;
    }
    *refusal =
        path + ": " + errno_text(errno) + ": refused; make it readable by " + account_name(me);
    return "";
}

}  // namespace

std::string read_settings_file(const std::string& path, settings_values* values) {
    std::string refusal;
    const std::string text = settings_text(path, &refusal);
    // An empty or unparsable text keeps the reader empty, and a file with bad lines keeps its
    // good ones: either way GetString falls back per key.
    INIReader reader(text.data(), text.size());
    for (const setting_entry& s : kSettings) {
        values->*s.field = reader.GetString(s.section, s.key, s.default_value);
    }
    return refusal;
}

settings_values read_settings(const std::string& path) {
    settings_values values;
    read_settings_file(path, &values);
    return values;
}

void apply_settings(const settings_values& values) {
    const auto whole = [&values](std::string settings_values::*field) {
        return static_cast<int>(whole_number_setting(values, field));
    };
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
    g_quiet_seconds = whole(&settings_values::quiet_seconds);
    g_retry_max_seconds = whole(&settings_values::retry_max_seconds);
    g_ca_file = values.ca_file;
    // A value that cannot be read leaves uploads uncapped, as the default does: a guess at a
    // broken timetable could pause uploads for good.
    g_upload_timetable = upload_timetable();
    g_upload_timetable_problem.clear();
    const std::string problem = upload_timetable::parse(values.upload_kbps, &g_upload_timetable);
    if (!problem.empty()) {
        g_upload_timetable_problem =
            "[CLOUD] MAX_UPLOAD_KBPS = " + printable_text(values.upload_kbps) + " " + problem;
    }
    g_keep_free_mb = whole(&settings_values::keep_free_mb);
    g_transfers = whole(&settings_values::transfers);
    g_listing_seconds = whole(&settings_values::listing_seconds);
    publish_live_settings(live_settings_of(values));
}

bool whole_number_in_range(const setting_entry& row, const std::string& text, int64_t* out) {
    int64_t value = 0;
    if (!row.whole_number || text.size() > kMaxSettingDigits || !parse_whole_number(text, &value) ||
        value < row.min || value > row.max) {
        return false;
    }
    *out = value;
    return true;
}

int64_t whole_number_setting(const setting_entry& row, const std::string& text) {
    int64_t value = 0;
    if (whole_number_in_range(row, text, &value) ||
        whole_number_in_range(row, row.default_value, &value)) {
        return value;
    }
    std::abort();  // a row whose default is out of its own range
}

int64_t whole_number_setting(const settings_values& values, std::string settings_values::*field) {
    const setting_entry& row = row_of(field);
    return whole_number_setting(row, values.*field);
}
