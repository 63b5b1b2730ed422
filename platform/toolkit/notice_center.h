// toolkit::NoticeCenter: the process-wide place where the platform kits announce events.
// Only announcing exists (nothing in this program listens); each event name's count of
// announcements is kept so an announcement can be observed. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/annotated_mutex.h"

namespace toolkit {

class NoticeCenter {
  public:
    static NoticeCenter& Instance();

    void emitEvent(const std::string& event) EXCLUDES(mutex_);
    // How many times event has been announced in this process.
    uint64_t emitCount(const std::string& event) EXCLUDES(mutex_);

  private:
    annotated_mutex mutex_;
    std::map<std::string, uint64_t> counts_ GUARDED_BY(mutex_);
};

}  // namespace toolkit
