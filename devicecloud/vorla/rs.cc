// The put-policy text and the upload token. The policy is a compact JSON object written by
// cJSON; numbers go in as raw members holding their exact decimal text, because cJSON prints
// numbers through a double and would lose digits or switch to an exponent past 2^53.
// Safe from any thread; keeps no state between calls.
#include "devicecloud/vorla/rs.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include "common/c_handle.h"
#include "devicecloud/vorla/memory.h"

namespace {

constexpr int64_t kDefaultLifetimeSeconds = 3600;

using CJsonPtr = c_handle<cJSON, cJSON_Delete>;
using CJsonText = c_handle<char, cJSON_free>;

// Adds a string member when the text is set; false only when memory is short.
bool AddText(cJSON* object, const char* name, const char* value) {
    return value == nullptr || cJSON_AddStringToObject(object, name, value) != nullptr;
}

bool AddRawDecimal(cJSON* object, const char* name, const char* digits) {
    return cJSON_AddRawToObject(object, name, digits) != nullptr;
}

// Adds an unsigned member when it is non-zero; false only when memory is short.
bool AddUnsigned(cJSON* object, const char* name, uint64_t value) {
    if (value == 0) {
        return true;
    }
    char digits[24];
    std::snprintf(digits, sizeof digits, "%" PRIu64, value);
    return AddRawDecimal(object, name, digits);
}

bool AddSigned(cJSON* object, const char* name, int64_t value) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%" PRId64, value);
    return AddRawDecimal(object, name, digits);
}

// The deadline saturates rather than wrapping, so an absurd making time never yields a token
// that expired long ago.
int64_t Deadline(int64_t now_seconds, uint32_t expires) {
    const int64_t lifetime = expires != 0 ? static_cast<int64_t>(expires) : kDefaultLifetimeSeconds;
    int64_t deadline = 0;
    if (__builtin_add_overflow(now_seconds, lifetime, &deadline)) {
        return INT64_MAX;
    }
    return deadline;
}

// The compact policy text, members in the order the object store documents (which is not the
// record's declaration order), or null when memory is short.
CJsonText PolicyText(const Vorla_RS_PutPolicy& p, int64_t now_seconds) {
    CJsonPtr root(cJSON_CreateObject());
    if (!root) {
        return nullptr;
    }
    cJSON* o = root.get();
    const bool ok =
        AddText(o, "scope", p.scope) && AddUnsigned(o, "isPrefixalScope", p.isPrefixalScope) &&
        AddText(o, "saveKey", p.saveKey) && AddText(o, "callbackUrl", p.callbackUrl) &&
        AddText(o, "callbackHost", p.callbackHost) && AddText(o, "callbackBody", p.callbackBody) &&
        AddText(o, "callbackBodyType", p.callbackBodyType) &&
        AddText(o, "callbackFetchKey", p.callbackFetchKey) &&
        AddText(o, "returnUrl", p.returnUrl) && AddText(o, "returnBody", p.returnBody) &&
        AddText(o, "endUser", p.endUser) && AddText(o, "persistentOps", p.persistentOps) &&
        AddText(o, "persistentNotifyUrl", p.persistentNotifyUrl) &&
        AddText(o, "persistentPipeline", p.persistentPipeline) &&
        AddText(o, "mimeLimit", p.mimeLimit) && AddUnsigned(o, "fsizeMin", p.fsizeMin) &&
        AddUnsigned(o, "fsizeLimit", p.fsizeLimit) && AddUnsigned(o, "detectMime", p.detectMime) &&
        AddUnsigned(o, "insertOnly", p.insertOnly) &&
        AddUnsigned(o, "deleteAfterDays", p.deleteAfterDays) &&
        AddUnsigned(o, "fileType", p.fileType) &&
        AddSigned(o, "deadline", Deadline(now_seconds, p.expires));
    if (!ok) {
        return nullptr;
    }
    return CJsonText(cJSON_PrintUnformatted(o));
}

}  // namespace

char* Vorla_RS_PutPolicy_Token(const Vorla_RS_PutPolicy* auth, const Vorla_Mac* mac) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return Vorla_RS_PutPolicy_Token_At(
        auth, mac, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

char* Vorla_RS_PutPolicy_Token_At(const Vorla_RS_PutPolicy* auth, const Vorla_Mac* mac,
                                  int64_t now_seconds) {
    if (auth == nullptr || mac == nullptr) {
        return nullptr;
    }
    CJsonText policy = PolicyText(*auth, now_seconds);
    if (!policy) {
        return nullptr;
    }
    return Vorla_Mac_SignToken(mac, policy.get());
}
