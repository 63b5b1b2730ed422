// The process-wide diagnostic callback of the upload code. Installed once before uploads
// start; an atomic pointer keeps a late installation harmless.
#include <atomic>

#include "devicecloud/corv_upload.h"

namespace {
std::atomic<CorvGhttpLogFunc> g_log_callback{nullptr};
}

void CorvGhttpSetLog(CorvGhttpLogFunc callback) {
    g_log_callback.store(callback);
}

void CorvGhttpLogger(const char* text) {
    CorvGhttpLogFunc callback = g_log_callback.load();
    if (callback != nullptr && text != nullptr)
        callback(text);
}
