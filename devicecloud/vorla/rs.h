// The put policy of the storage SDK and the upload token made from it. Called by
// get_upload_token once per segment file; safe from any thread.
#pragma once

#include <cstdint>

#include "devicecloud/vorla/auth_mac.h"

// What an upload may do. A zero field (null text, number 0) is not set and stays out of the
// policy text; an empty but non-null text is set. Texts belong to the caller.
struct Vorla_RS_PutPolicy {
    const char* scope;
    const char* saveKey;
    uint32_t isPrefixalScope;
    const char* callbackUrl;
    const char* callbackHost;
    const char* callbackBody;
    const char* callbackBodyType;
    const char* callbackFetchKey;
    const char* returnUrl;
    const char* returnBody;
    const char* endUser;
    const char* persistentOps;
    const char* persistentNotifyUrl;
    const char* persistentPipeline;
    const char* mimeLimit;
    uint64_t fsizeLimit;
    uint64_t fsizeMin;
    uint32_t detectMime;
    uint32_t insertOnly;
    uint32_t expires;  // token lifetime in seconds; 0 means one hour
    uint32_t deleteAfterDays;
    uint32_t fileType;
};

// The upload token of `auth` signed with `mac`, whose deadline is the current wall-clock time
// plus the lifetime. A new heap text released with Vorla_Free; null when memory is short or an
// argument is null.
char* Vorla_RS_PutPolicy_Token(const Vorla_RS_PutPolicy* auth, const Vorla_Mac* mac);

// The same with the making time given as Unix seconds, so that a token is reproducible.
char* Vorla_RS_PutPolicy_Token_At(const Vorla_RS_PutPolicy* auth, const Vorla_Mac* mac,
                                  int64_t now_seconds);
