#include "platform/mediakit/config.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/mediakit/config_store.h"
#include "platform/toolkit/exe_path.h"
#include "platform/toolkit/logger.h"
#include "platform/toolkit/notice_center.h"

namespace mediakit {

const char kBroadcastReloadConfig[] = "kBroadcastReloadConfig";

namespace {

// Fills the store with its defaults while the process loads, before main runs.
const bool kDefaultsLoaded = (ConfigStore::global(), true);

// Serialises whole loads: a reload never reads a file another one is writing.
std::mutex g_load_mutex;

bool readWholeFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buf;
    buf << in.rdbuf();
    text = buf.str();
    return true;
}

bool writeWholeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

bool loadIniConfig(const char* ini_path) {
    (void)kDefaultsLoaded;
    try {
        std::lock_guard<std::mutex> lock(g_load_mutex);
        std::string path = (ini_path != nullptr && *ini_path != '\0')
                               ? std::string(ini_path)
                               : toolkit::exeFullPath() + ".ini";
        ConfigStore& store = ConfigStore::global();
        std::string text;
        if (readWholeFile(path, text)) {
            store.parse(text);
            toolkit::NoticeCenter::Instance().emitEvent(kBroadcastReloadConfig);
            return true;
        }
        InfoL << "dump ini file to:" << path;
        writeWholeFile(path, store.dump());
        return false;
    } catch (const std::exception& e) {
        // Out of memory on a huge file, for instance: the caller relies on no throw.
        ErrorL << "loading the ini file failed: " << e.what();
        return false;
    }
}

}  // namespace mediakit
