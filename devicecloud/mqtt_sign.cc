// The MQTT username and password of a device, built on the device SDK's HmacSha1 and the
// standard base64 encoder. Safe from any thread; nothing is kept or printed.
#include "devicecloud/mqtt_sign.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/vbase64.h"
#include "devicecloud/corv_security.h"

namespace {

constexpr int kDigestLen = 20;

}  // namespace

int GetMqttUsernameSign(char* output, int outputCap, int* outputLen, const char* deviceAk) {
    const long now = static_cast<long>(std::time(nullptr));
    if (deviceAk == nullptr || *deviceAk == '\0')
        return -1;
    char username[kMqttUsernameRoom];
    const int len =
        std::snprintf(username, sizeof username, "dak=%s&timestamp=%ld&version=v1", deviceAk, now);
    // A username cut short would lose its timestamp and version: no broker accepts that.
    if (len < 0 || len >= kMqttUsernameRoom)
        return -1;
    if (output == nullptr || outputLen == nullptr || outputCap < len)
        return -1;
    std::memcpy(output, username, static_cast<size_t>(len));
    *outputLen = len;
    return 0;
}

int GetMqttPasswordSign(const char* username, int usernameLen, char* output, int outputCap,
                        int* outputLen, const char* deviceSk) {
    if (username == nullptr || usernameLen <= 0 || deviceSk == nullptr || *deviceSk == '\0')
        return -1;
    if (output == nullptr || outputLen == nullptr || outputCap < kMqttPasswordRoom)
        return -1;
    const size_t keyLen = std::strlen(deviceSk);
    if (keyLen > static_cast<size_t>(INT_MAX))
        return -1;

    char digest[kDigestLen];
    int digestLen = 0;
    if (HmacSha1(deviceSk, static_cast<int>(keyLen), username, usernameLen, digest, &digestLen) !=
            0 ||
        digestLen != kDigestLen) {
        return -1;
    }
    const std::string password =
        vbase64::bs64_encode(reinterpret_cast<const unsigned char*>(digest), digestLen);
    if (password.size() != static_cast<size_t>(kMqttPasswordLen))
        return -1;
    std::memcpy(output, password.data(), password.size());
    output[kMqttPasswordLen] = '\0';
    *outputLen = kMqttPasswordLen;
    return 0;
}
