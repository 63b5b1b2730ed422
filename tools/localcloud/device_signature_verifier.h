// Checks the device signature of a request to the device API: the Authorization header
// "VorlaCorvaneDevice <access key>:<signature>", where the signature is standard base64 of
// HMAC-SHA1, keyed with that device's secret key, over the request as received. Called by the
// report service; pure, safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace localcloud {

struct device_signature_check {
    bool ok = false;
    std::string reason;      // why the request was refused; never holds a signature or secret
    std::string access_key;  // the device access key named in the header, when readable
};

// The exact bytes a device signs: "POST /path?query\nHost: host:port[\nContent-Type: type]\n\n"
// followed by the body. The Content-Type line is there only when the request carried one.
std::string device_string_to_sign(const std::string& method, const std::string& path_and_query,
                                  const std::string& host,
                                  const std::optional<std::string>& content_type,
                                  const std::string& body);

// `devices` maps device access keys to device secret keys.
device_signature_check check_device_signature(const std::optional<std::string>& authorization,
                                              const std::string& method,
                                              const std::string& path_and_query,
                                              const std::optional<std::string>& host,
                                              const std::optional<std::string>& content_type,
                                              const std::string& body,
                                              const std::map<std::string, std::string>& devices);

}  // namespace localcloud
