// live_settings: the settings that may change while the daemon runs (a SIGHUP reload), as one
// immutable snapshot. Whoever reads them on a thread other than the start-up's takes the
// current snapshot once per file or exchange and uses only that copy, so that one upload's
// bucket, keys and endpoint always belong together and a reader never sees a text being
// rewritten. The start-up (apply_settings) and the reload publish; the upload cycle, the
// report threads, the disk guard and the registry refresh read; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "settings/settings_table.h"
#include "settings/upload_timetable.h"

struct live_settings {
    std::string bucket;          // STORAGE BUCKET
    std::string ak;              // STORAGE AK
    std::string sk;              // STORAGE SK; never printed
    std::string appid;           // APP APPID
    std::string mysql_username;  // MYSQL USERNAME
    std::string mysql_passwd;    // MYSQL PASSWD; never printed
    std::string mysql_dbname;    // MYSQL DATABASE
    std::string upload_url;      // CLOUD UPLOAD_URL
    std::string device_api_url;  // CLOUD DEVICE_API_URL
    std::string ca_file;         // CLOUD CA_FILE
    int quiet_seconds = 2;       // UPLOAD QUIET_SECONDS
    int retry_max_seconds = 60;  // CLOUD RETRY_MAX_SECONDS
    int keep_free_mb = 0;        // UPLOAD KEEP_FREE_MB
    // CLOUD MAX_UPLOAD_KBPS: the uploads' shared cap by the time of the week; no cap when the
    // value was refused (as at start-up).
    upload_timetable upload_cap;
};

// The values the daemon uses for what configstorage.ini gave (numbers out of range take the
// table's default).
live_settings live_settings_of(const settings_values& values);

// The snapshot in force; never null (the table's defaults before the first publication).
std::shared_ptr<const live_settings> live_settings_now();

// Makes values the snapshot in force; readers that hold the previous one finish with it.
void publish_live_settings(live_settings values);

// Publishes a copy of the snapshot in force changed by change. For tests that set one value;
// the daemon publishes whole snapshots.
template <typename Change>
void change_live_settings(Change change) {
    live_settings next = *live_settings_now();
    change(next);
    publish_live_settings(std::move(next));
}
