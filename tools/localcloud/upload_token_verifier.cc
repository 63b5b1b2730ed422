// Upload-token verification: split, look up, re-sign, decode the policy, check scope and deadline.
#include "tools/localcloud/upload_token_verifier.h"

#include <cjson/cJSON.h>

#include <cmath>

#include "common/c_handle.h"
#include "tools/localcloud/cloud_base64.h"
#include "tools/localcloud/cloud_crypto.h"

namespace localcloud {
namespace {

using json_ptr = c_handle<cJSON, cJSON_Delete>;

// Leaves *out untouched on failure, so a caller's default survives. A missing field arrives as
// null, which cJSON_IsNumber answers with false.
bool read_whole_number(const cJSON* item, int64_t* out) {
    if (!cJSON_IsNumber(item))
        return false;
    double v = item->valuedouble;
    // cJSON keeps numbers as doubles. The 9.0e15 limit lies just under 2^53, so every accepted
    // value is an exact integer and the cast cannot overflow; 1.5 is refused by the floor test.
    if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > 9.0e15)
        return false;
    *out = static_cast<int64_t>(v);
    return true;
}

// The scope is "bucket" (any key), "bucket:key" (that key only) or, with isPrefixalScope set,
// "bucket:prefix" (keys that begin with the prefix).
std::string check_scope(const std::string& scope, bool prefixal, const std::string& bucket,
                        const std::string& key) {
    if (scope == bucket)
        return std::string();
    // The colon must follow the bucket name directly, or a longer name would pass: for bucket
    // "pic", scope "pics:a" matches the first three characters but has "s" at index 3.
    if (scope.compare(0, bucket.size(), bucket) != 0 || scope.size() <= bucket.size() ||
        scope[bucket.size()] != ':') {
        return "scope names another bucket";
    }
    std::string bound = scope.substr(bucket.size() + 1);
    // With bound "a/b", key "a/b.png" passes only when prefixal is set. An empty bound with
    // prefixal set covers every key.
    if (prefixal ? key.compare(0, bound.size(), bound) == 0 : key == bound)
        return std::string();
    return "scope does not cover this key";
}

}  // namespace

token_check check_upload_token(const std::string& token, const std::string& object_key,
                               const std::string& bucket,
                               const std::map<std::string, std::string>& accounts,
                               int64_t now_seconds) {
    token_check check;
    // Split from the right: the signature and the policy never hold ":".
    size_t policy_colon = token.rfind(':');
    // Position 0 is refused here because the next search starts at policy_colon - 1, which would
    // wrap around to npos.
    if (policy_colon == std::string::npos || policy_colon == 0) {
        check.reason = "token is not access key, signature and policy";
        return check;
    }
    size_t sign_colon = token.rfind(':', policy_colon - 1);
    if (sign_colon == std::string::npos) {
        check.reason = "token is not access key, signature and policy";
        return check;
    }
    check.access_key = token.substr(0, sign_colon);
    // For "AK:sig:cG9s" the colons are at 2 and 6, so the signature is the 6 - 2 - 1 = 3
    // characters from index 3.
    std::string signature = token.substr(sign_colon + 1, policy_colon - sign_colon - 1);
    std::string encoded_policy = token.substr(policy_colon + 1);

    auto account = accounts.find(check.access_key);
    if (account == accounts.end()) {
        check.reason = "unknown access key";
        return check;
    }
    // The HMAC covers the policy text as received, still encoded, so it can be checked before
    // anything is decoded. Policy fields are read only after the signature has matched.
    std::string expected =
        base64_encode(hmac_sha1(account->second, encoded_policy), base64_alphabet::kUrlSafe);
    if (!equal_in_constant_time(signature, expected)) {
        check.reason = "signature does not match";
        return check;
    }
    std::optional<std::string> policy_text =
        base64_decode(encoded_policy, base64_alphabet::kUrlSafe);
    if (!policy_text) {
        check.reason = "policy is not URL-safe base64";
        return check;
    }
    json_ptr policy(cJSON_ParseWithLength(policy_text->data(), policy_text->size()));
    if (!policy || !cJSON_IsObject(policy.get())) {
        check.reason = "policy is not a JSON object";
        return check;
    }
    const cJSON* scope = cJSON_GetObjectItemCaseSensitive(policy.get(), "scope");
    if (!cJSON_IsString(scope)) {
        check.reason = "policy has no scope";
        return check;
    }
    check.scope = scope->valuestring;
    if (!read_whole_number(cJSON_GetObjectItemCaseSensitive(policy.get(), "deadline"),
                           &check.deadline)) {
        check.reason = "policy has no deadline";
        return check;
    }
    // Both fields are optional: when absent or not whole numbers they stay 0, which means an exact
    // key match for the scope and a file_type of 0.
    int64_t prefixal = 0;
    read_whole_number(cJSON_GetObjectItemCaseSensitive(policy.get(), "isPrefixalScope"), &prefixal);
    read_whole_number(cJSON_GetObjectItemCaseSensitive(policy.get(), "fileType"), &check.file_type);
    std::string scope_fault = check_scope(check.scope, prefixal != 0, bucket, object_key);
    if (!scope_fault.empty()) {
        check.reason = scope_fault;
        return check;
    }
    if (check.deadline < now_seconds) {
        check.reason = "token expired";
        return check;
    }
    // Set only after every check has passed. A refused token may still carry access_key, scope or
    // deadline, so callers must test ok before relying on them.
    check.ok = true;
    return check;
}

}  // namespace localcloud
