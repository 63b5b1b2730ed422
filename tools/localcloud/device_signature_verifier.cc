// Device request signature: rebuild the signed string from the request and compare signatures.
#include "tools/localcloud/device_signature_verifier.h"

#include "tools/localcloud/cloud_base64.h"
#include "tools/localcloud/cloud_crypto.h"

namespace localcloud {

// Decides whether a request was signed with a known device's secret. The header yields an access
// key and a signature, the key selects the secret, and the signature is recomputed over the
// rebuilt text and compared. Every part must enter that text byte for byte as received, since one
// changed character alters the digest.
std::string device_string_to_sign(const std::string& method, const std::string& path_and_query,
                                  const std::string& host,
                                  const std::optional<std::string>& content_type,
                                  const std::string& body) {
    std::string text = method + " " + path_and_query + "\nHost: " + host;
    if (content_type)
        text += "\nContent-Type: " + *content_type;
    text += "\n\n";
    text += body;
    return text;
}

device_signature_check check_device_signature(const std::optional<std::string>& authorization,
                                              const std::string& method,
                                              const std::string& path_and_query,
                                              const std::optional<std::string>& host,
                                              const std::optional<std::string>& content_type,
                                              const std::string& body,
                                              const std::map<std::string, std::string>& devices) {
    // Starts with ok false, so each early return is a refusal; only the last step sets it.
    device_signature_check check;
    static const std::string kScheme = "VorlaCorvaneDevice ";
    if (!authorization) {
        check.reason = "no Authorization header";
        return check;
    }
    if (authorization->compare(0, kScheme.size(), kScheme) != 0) {
        check.reason = "Authorization is not of the VorlaCorvaneDevice scheme";
        return check;
    }
    std::string token = authorization->substr(kScheme.size());
    // Splits at the last colon, as standard base64 contains none: "a:b:c2ln" gives key "a:b" and
    // signature "c2ln". A colon at position 0 would mean an empty key.
    size_t colon = token.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        check.reason = "Authorization is not access key and signature";
        return check;
    }
    // Stored before the lookup, so that the caller can log the claimed key even when it is
    // unknown.
    check.access_key = token.substr(0, colon);
    std::string signature = token.substr(colon + 1);
    auto device = devices.find(check.access_key);
    if (device == devices.end()) {
        check.reason = "unknown device access key";
        return check;
    }
    if (!host || host->empty()) {
        check.reason = "no Host header to check the signature with";
        return check;
    }
    std::string expected = base64_encode(
        hmac_sha1(device->second,
                  device_string_to_sign(method, path_and_query, *host, content_type, body)),
        base64_alphabet::kStandard);
    // Compares the encoded texts, so the signature must match in its base64 form, padding
    // included.
    if (!equal_in_constant_time(signature, expected)) {
        check.reason = "device signature does not match";
        return check;
    }
    check.ok = true;
    return check;
}

}  // namespace localcloud
