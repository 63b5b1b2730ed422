/*
 * Keeps one count per event name in a map behind a mutex; asking for a name never announced
 * answers 0 and adds no entry.
 */
#include "platform/toolkit/notice_center.h"

namespace toolkit {

NoticeCenter& NoticeCenter::Instance() {
    static NoticeCenter center;
    return center;
}

void NoticeCenter::emitEvent(const std::string& event) {
    const annotated_lock lock(mutex_);
    ++counts_[event];
}

uint64_t NoticeCenter::emitCount(const std::string& event) {
    const annotated_lock lock(mutex_);
    auto it = counts_.find(event);
    return it == counts_.end() ? 0 : it->second;
}

}  // namespace toolkit
