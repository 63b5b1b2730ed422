// skip_notices: which passed-over files have had their line, so that a file left alone gets
// one line the first time a pass meets it (and one more when its reason changes) instead of
// one every half second. Owned by the upload pass; one pass at a time, no lock.
#pragma once

#include <map>
#include <string>

class skip_notices {
  public:
    // Marks name as met in this pass for reason; true when its line is due: the file was not
    // passed over for this reason in the previous pass.
    bool first_meeting(const std::string& name, int reason);
    // Ends a pass: files not passed over in it are forgotten, so that one passed over again
    // later gets its line again. Bounds the memory to the files passed over in one pass.
    void end_pass();

  private:
    struct entry {
        int reason;
        bool met;
    };
    std::map<std::string, entry> notices_;
};
