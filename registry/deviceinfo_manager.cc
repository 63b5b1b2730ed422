// CDeviceinfoManager: the process-wide channel registry. Every operation holds mutex_ for
// one lookup or one upsert and hands records over only as copies, so a reader on the upload
// task always sees a whole record while the refresh task writes. Safe from any thread.
#include "registry/deviceinfo_manager.h"

CDeviceinfoManager* CDeviceinfoManager::_instance = nullptr;

CDeviceinfoManager* CDeviceinfoManager::getInstance() {
    // The local static makes the first creation safe when both timer tasks race for it. The
    // registry is deliberately never destroyed: a timer task that still runs while the
    // process exits must not meet a dead map.
    static CDeviceinfoManager* const instance = _instance = new CDeviceinfoManager();
    return instance;
}

void CDeviceinfoManager::insertorupdate(const std::string& key, const deviceinfo& info) {
    const annotated_lock lock(mutex_);
    auto it = devices_.find(key);
    if (it != devices_.end()) {
        it->second = info;
    } else {
        devices_.emplace(key, info);
    }
}

size_t CDeviceinfoManager::size() {
    const annotated_lock lock(mutex_);
    return devices_.size();
}

deviceinfo CDeviceinfoManager::getdeviceinfo(const std::string& key) {
    deviceinfo found;
    const annotated_lock lock(mutex_);
    auto it = devices_.find(key);
    if (it != devices_.end())
        found = it->second;
    return found;
}
