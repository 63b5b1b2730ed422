// report_keeper: the segment reports of the upload cycle beyond one call. After an upload it
// runs the eight attempts 0.5 s apart; when they all fail, or a stop was requested meanwhile,
// the report is parked in the journal. Later passes send parked reports again, oldest first,
// on the back-off curve of the device API (a failure of the service ends the round) and of each
// report (a report refused on its own waits alone); a parked report of a channel that is no
// longer in the registry waits. An accepted report counts like any other for the caller's
// report flag. Upload timer thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pipeline/report_journal.h"
#include "pipeline/retry_backoff.h"
#include "registry/deviceinfo.h"

class report_keeper {
  public:
    // The journal at journal_path is read at once; a problem with it is printed.
    report_keeper(const std::string& journal_path, std::chrono::milliseconds cap,
                  jitter_source jitter);

    // Reports session (device_key, start, duration) of the uploaded file name with the
    // channel's record info; *last_report_ok follows every attempt.
    void report_upload(const std::string& name, const std::string& device_key, int64_t start,
                       int64_t duration, const deviceinfo& info, bool* last_report_ok);

    // Sends the parked reports that are due, oldest first. Nothing once a stop was requested.
    void resend_parked(backoff_clock::time_point now, bool* last_report_ok);

    const report_journal& journal() const { return journal_; }

  private:
    // Prints a journal problem, unless it is the one printed last.
    void note(const std::string& problem);

    report_journal journal_;
    std::chrono::milliseconds cap_;
    jitter_source jitter_;
    retry_backoff device_api_;
    std::map<uint64_t, retry_backoff> parked_backoff_;  // by journal entry
    std::string last_problem_;
};
