// up_ts_info: reports a recording session to the device-segments API, signed with the
// channel's device secret key and sent with its device access key. Called only by the upload
// cycle, which owns the retries; one call at a time, no state kept between calls.
#include "reports/segment_report.h"

#include <atomic>
#include <cstdio>

#include "common/printable_text.h"
#include "common/progress_line.h"
#include "devicecloud/corv_security.h"
#include "reports/segment_report_body.h"
#include "reports/segment_report_clock.h"
#include "settings/live_settings.h"

namespace {

constexpr char kSegmentsPath[] = "/v1/device/segments";
constexpr char kContentType[] = "application/json";
// ":" and the 28-character signature follow the access key; the token stays within 100 bytes.
constexpr size_t kMaxAccessKeyLen = 71;
constexpr int kSignatureRoom = 30;
constexpr int kResponseCap = 1024;

std::atomic<segment_report_clock> g_clock{nullptr};

int64_t nowNanoseconds() {
    const segment_report_clock clock = g_clock.load();
    return clock != nullptr ? clock() : CorvGetCurrentNanosecond();
}

}  // namespace

void set_segment_report_clock(segment_report_clock clock) {
    g_clock.store(clock);
}

int32_t up_ts_info(int64_t session_start, int64_t session_duration, std::string access_key,
                   std::string secret_key) {
    if (access_key.size() > kMaxAccessKeyLen) {
        progress_line("up_ts_info refused: device access key of %zu characters, at most %zu\n",
                      access_key.size(), kMaxAccessKeyLen);
        return kCorvTokenTooLong;
    }

    const int64_t current_ms = nowNanoseconds() / 1000000;
    const std::string body = segment_report_body(session_start, session_duration, current_ms);
    if (body.empty()) {
        progress_line("up_ts_info refused: report body could not be formed\n");
        return kCorvNoMemory;
    }
    // The endpoint of the settings in force now; a reload applies from the next report on.
    const std::string url = live_settings_now()->device_api_url + kSegmentsPath;

    // A fresh buffer every call: a signature can never carry over from an earlier report.
    char signature[kSignatureRoom] = {};
    int signatureLen = kSignatureRoom;
    const int signRet = GetHttpRequestSign(secret_key.data(), static_cast<int>(secret_key.size()),
                                           "POST", url.c_str(), kContentType, body.data(),
                                           static_cast<int>(body.size()), signature, &signatureLen);
    if (signRet != kCorvOk) {
        // Sending a request the server must reject would only hide the fault; the caller
        // counts this as a failed attempt and tries again.
        progress_line("up_ts_info not sent: signing failed ret:%d\n", signRet);
        return signRet;
    }
    std::string token = access_key;
    token += ':';
    token.append(signature, static_cast<size_t>(signatureLen));

    char resp[kResponseCap] = {};
    int respLen = kResponseCap;
    const int ret = CorvSimpleHttpPostWithToken(
        url.c_str(), resp, kResponseCap, &respLen, body.data(), static_cast<int>(body.size()),
        kContentType, token.data(), static_cast<int>(token.size()));
    progress_line("up_ts_info ret:%d  resp:%s \n", ret, printable_text(resp).c_str());
    return ret;
}
