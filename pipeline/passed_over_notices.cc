// Announce-once bookkeeping of passed-over files. Upload timer thread only.
#include "pipeline/passed_over_notices.h"

bool passed_over_notices::first_time(const std::string& name, const std::string& reason) {
    std::string* announced = reasons_.find(name);
    if (announced == nullptr) {
        reasons_.insert(name, reason);
        return true;
    }
    if (*announced == reason) {
        return false;
    }
    *announced = reason;
    return true;
}
