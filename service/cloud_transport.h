// Start-up step that hands the CLOUD transport settings (CA_FILE, MAX_UPLOAD_KBPS, TRANSFERS) to
// the HTTP client and warns about endpoints that would carry tokens and video in clear text over a
// network. Called by the start-up sequence on the main thread, after the settings are applied
// and before the timers exist, and (CA_FILE and MAX_UPLOAD_KBPS) by a reload on the signal
// relay's thread.
#pragma once

#include <string>

// Sets the client's CA file, the uploads' shared cap and its timetable from g_ca_file,
// g_upload_timetable and g_transfers (a MAX_UPLOAD_KBPS that was refused gets a warning line
// and no cap), has the metrics file show the cap in force, then prints one warning line for
// each of UPLOAD_URL and DEVICE_API_URL that uses plain http to a host that is not loopback.
void apply_cloud_transport();
// The CA file, the shared cap's timetable and the warnings from a reload's settings, on the
// signal relay's thread (the cap's split among TRANSFERS stays: a restart setting); the
// client's next exchanges and uploads use them.
struct live_settings;
void apply_cloud_transport(const live_settings& values);

// True when url is plain http to a host other than localhost, 127.0.0.0/8 or ::1.
bool is_clear_text_off_host(const std::string& url);
