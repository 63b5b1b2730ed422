// Announce-once for files a pass leaves alone (a name that does not parse, an unknown channel,
// a channel without a sub-stream URL, and any other reason a caller names): the first pass to
// pass a file over says so, later passes stay quiet until the reason changes or the file was
// taken up in between. Entries of files a complete listing no longer met are dropped, so the
// memory follows the directory, whatever the store did. Not thread-safe: the upload cycle keeps
// it under its state lock.
#pragma once

#include <string>

#include "pipeline/met_in_pass_map.h"

class passed_over_notices {
  public:
    // Starts a pass: what it meets is marked as still there.
    void begin_pass() { reasons_.begin_pass(); }
    // name is passed over for reason (any text naming it). True when this should be announced:
    // the file was not announced before, or it was announced for another reason.
    bool first_time(const std::string& name, const std::string& reason);
    // name is in the directory (whatever becomes of it this pass): its notice stays.
    void seen(const std::string& name) { reasons_.find(name); }
    // name is taken up (for example uploaded): a later pass-over is announced afresh.
    void taken(const std::string& name) { reasons_.erase(name); }
    // After a listing of the whole directory: drops the files it did not meet.
    void end_complete_pass() { reasons_.end_complete_pass(); }
    size_t size() const { return reasons_.size(); }

  private:
    met_in_pass_map<std::string> reasons_;  // the reason each file was last announced for
};
