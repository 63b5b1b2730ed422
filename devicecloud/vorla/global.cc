// Process-wide initialisation of the storage SDK: libcurl's global set-up, run once per process
// because curl_global_init is not thread-safe and counts its callers.
#include "devicecloud/vorla/global.h"

#include <curl/curl.h>

#include <mutex>

void Vorla_Global_Init(long /*flags*/) {
    static std::once_flag once;
    try {
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
    } catch (...) {
        // call_once can only fail to start the call; no token depends on libcurl, so the token
        // is still made.
    }
}
