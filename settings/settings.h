// Process-wide settings of the daemon as the start-up sequence applied them: written once, on
// the main thread, before either timer exists, and read only by the start-up (and by tests).
// A reload never writes them: the values that may change while the daemon runs are read on
// the other threads from the snapshot of settings/live_settings.h. Until the start-up the
// numbers hold their defaults from the settings table and the texts are empty.
#pragma once

#include <cstdint>
#include <string>

#include "settings/upload_timetable.h"

extern std::string g_bucket;          // object-store bucket (STORAGE BUCKET)
extern std::string g_ak;              // account access key (STORAGE AK)
extern std::string g_sk;              // account secret key (STORAGE SK); never printed
extern std::string g_appid;           // application id, first element of every object key
extern std::string g_hostip;          // database host: IPv4 address of the DATAMATCH interface
extern std::string mysql_username;    // MYSQL USERNAME
extern std::string mysql_passwd;      // MYSQL PASSWD; never printed
extern std::string mysql_dbname;      // MYSQL DATABASE
extern std::string g_upload_url;      // CLOUD UPLOAD_URL: scheme and host[:port], uploads POST "/"
extern std::string g_device_api_url;  // CLOUD DEVICE_API_URL: scheme and host[:port]
extern std::string g_metrics_file;    // STATUS METRICS_FILE: metrics file, "" for none
extern int g_transfers;               // UPLOAD TRANSFERS: files sent at once, 1 to 16
extern int g_listing_seconds;         // UPLOAD LISTING_SECONDS: between full listings, 1 to 3600
extern int g_quiet_seconds;  // UPLOAD QUIET_SECONDS: a segment's quiet time before upload; 0 off
extern int g_retry_max_seconds;  // CLOUD RETRY_MAX_SECONDS: cap of the retry back-off, 1 to 86400
extern std::string g_ca_file;    // CLOUD CA_FILE: PEM of trusted CAs; empty: system store
// CLOUD MAX_UPLOAD_KBPS: the cap of all uploads together by the time of the week (one number:
// the same at all times, 0 none); no cap when the value was refused, and why in the problem.
extern upload_timetable g_upload_timetable;
extern std::string g_upload_timetable_problem;  // "[CLOUD] MAX_UPLOAD_KBPS = ... <why>"; "": taken
extern int g_keep_free_mb;  // UPLOAD KEEP_FREE_MB: free MiB the disk guard keeps; 0: no guard
