// upload_rate_limit: one cap on the sending rate of all uploads together (requests whose body
// comes from a file), however many run at once, following the upload timetable of CLOUD
// MAX_UPLOAD_KBPS (settings/upload_timetable.h) in local time. The read callback of every
// upload body (ghttp_request_body.cc) takes its bytes from one shared bucket before it hands
// them to libcurl, and waits while they are spent; the waiting uploads take turns, so none
// starves another. A wait looks at the cap again at least five times a second, so a new cap
// (a timetable's minute, or a new setting) reaches the uploads under way within about a second.
//
// A pause holds back uploads that have not begun: the upload scheduler asks
// ghttp_uploads_paused() before it starts one, and ghttp_process refuses to start one while a
// pause is in force (a scheduler that asked a moment before the minute). An upload under way
// when a pause begins goes on at the cap of the entry before the pause, so it is neither cut
// short by its time budget nor lost.
//
// Process-wide: the start-up sequence sets the timetable and the number of transfers once
// (service/cloud_transport.cc); tests change them between and during uploads. Each change of
// the entry in force prints one line ("upload timetable: ..."). Every function is safe from
// any thread; none holds a lock while it prints or waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "settings/upload_timetable.h"

// The timetable in force from now on; a single number is upload_timetable::fixed().
void ghttp_set_upload_timetable(const upload_timetable& timetable);
// The same cap at all times for all uploads together, in KiB/s; 0 (the start) for none.
void ghttp_set_max_upload_kbps(int64_t kib_per_second);
// How many uploads may run at once (UPLOAD TRANSFERS, 1 at the start). They share the cap, so
// each upload's time budget allows for its share of the slowest cap (see ghttp_request.h).
void ghttp_set_upload_transfers(int transfers);

// True while the timetable's entry in force is "pause": no upload may start. Cheap (a lock,
// the clock read, and a look at the timetable at most once a second); call it before every
// upload.
bool ghttp_uploads_paused();
// The entry that pauses uploads now, as written ("Sat-00:00,pause"); "" while none does.
std::string ghttp_upload_pause_entry();
// The caps in force now: what a new upload meets (kind rate with the cap, none, or pause), and
// what uploads under way keep to (the same but during a pause: the cap before it).
struct upload_caps {
    upload_cap new_uploads;
    upload_cap under_way;
};
upload_caps ghttp_upload_caps_now();
// The sending rate in KiB/s an upload's time budget assumes: the lowest cap of the timetable
// shared by the transfers; 0 when nothing caps.
int64_t ghttp_upload_budget_kbps();

// For the body read callback of an upload: waits for its turn and the bucket, then grants
// between 1 and want bytes (want when nothing caps); 0 only for want 0. One wait lasts at
// most about a step of sending at the cap (never more than 30 s, whatever the clocks do).
size_t ghttp_upload_take(size_t want);
// Bytes granted but not sent (the body ended first) go back to the bucket.
void ghttp_upload_give_back(size_t bytes);
