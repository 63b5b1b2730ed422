#include "platform/mediakit/config.h"

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "common/annotated_mutex.h"
#include "platform/mediakit/config_store.h"
#include "platform/toolkit/exe_path.h"
#include "platform/toolkit/logger.h"
#include "platform/toolkit/notice_center.h"
#include "platform/toolkit/regular_file.h"

namespace mediakit {

const char kBroadcastReloadConfig[] = "kBroadcastReloadConfig";

namespace {

// Fills the store with its defaults while the process loads, before main runs.
const bool kDefaultsLoaded = (ConfigStore::global(), true);

// Serialises whole loads: a reload never reads a file another one is writing. It guards the
// file on disk, not a variable, so nothing here is marked GUARDED_BY it.
annotated_mutex g_load_mutex;

// Both open only a regular file, never through a symbolic link, and never wait on a FIFO:
// a reload that hung here would hold up every signal behind it.
bool readWholeFile(const std::string& path, std::string& text) {
    toolkit::FilePtr in = toolkit::openRegularFile(path, "r");
    if (!in)
        return false;
    std::string buf;
    char chunk[8192];
    size_t n = 0;
    // A read error part-way keeps what was read: the file exists, and writing the store over
    // it would destroy the operator's edits.
    while ((n = fread(chunk, 1, sizeof(chunk), in.get())) > 0)
        buf.append(chunk, n);
    text = std::move(buf);
    return true;
}

bool writeWholeFile(const std::string& path, const std::string& text) {
    toolkit::FilePtr out = toolkit::openRegularFile(path, "w");
    if (!out)
        return false;
    bool written = fwrite(text.data(), 1, text.size(), out.get()) == text.size();
    return fclose(out.release()) == 0 && written;
}

}  // namespace

bool loadIniConfig(const char* ini_path) {
    (void)kDefaultsLoaded;
    try {
        const annotated_lock lock(g_load_mutex);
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
