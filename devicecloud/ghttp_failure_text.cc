// The failure text of an exchange that did not complete, as ghttp_get_error reports it: the
// body file's trouble, the response cap, the resolver's words for a failed look-up
// (ghttp_resolve.h), the TLS library's for a certificate that does not verify, the system's for
// a socket error, else "Unknown Error.". Called by ghttp_process on the thread that owns the
// request.
#include "devicecloud/ghttp_failure_text.h"

#include <chrono>
#include <cmath>
#include <optional>

#include "common/errno_text.h"
#include "devicecloud/clock_offset.h"
#include "devicecloud/ghttp_resolve.h"

namespace {

constexpr char kResponseTooLong[] = "response body longer than 1048576 bytes";

bool tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

// Whether the TLS library's words say the certificate's time span does not hold now.
bool names_certificate_time(const std::string& words) {
    for (const char* sign : {"not yet valid", "expired", "certificate is not yet", "has expired"}) {
        if (words.find(sign) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Whether a certificate-time failure may be this host's clock's doing: a certificate not yet
// valid nearly always is; an expired one only when the clock is known to be over a minute from
// the peer's (otherwise the certificate really expired, and the TLS library's words say so).
bool clock_may_be_why(const std::string& words, const std::string& endpoint) {
    if (!names_certificate_time(words)) {
        return false;
    }
    if (words.find("not yet") != std::string::npos) {
        return true;
    }
    const std::optional<clock_offset_estimate> e = clock_offset_of(endpoint);
    return e && std::fabs(e->offset_s) - e->uncertainty_s > 60;
}

// The failure told so that it names the clock, short enough for an upload's error text (63
// characters): "certificate not yet valid by this clock, 2026-12-08 02:12 UTC".
std::string clock_words(const std::string& words) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string when = utc_text(now);  // "2026-12-08 02:12:00 UTC"
    const std::string minute = when.size() > 20 ? when.substr(0, 16) + " UTC" : when;
    const char* what = words.find("not yet") != std::string::npos ? "certificate not yet valid"
                                                                  : "certificate expired";
    return std::string(what) + " by this clock, " + minute;
}

}  // namespace

std::string ghttp_failure_text(ghttp_request& req, CURLcode code) {
    if (req.body_file_failed)
        return req.body_file_error;
    if (req.response_too_long)
        return kResponseTooLong;
    if (code == CURLE_COULDNT_RESOLVE_HOST) {
        const std::string words = ghttp_lookup_failure(req.url->parts.host, req.timeout_ms);
        if (!words.empty())
            return words;
    }
    // A certificate that does not verify is told in the TLS library's words; one that is not
    // yet valid, or expired, may be this host's clock's doing, and the line says so.
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
        tls_failure(code)) {
        const std::string words =
            req.curl_error[0] != '\0' ? req.curl_error : curl_easy_strerror(code);
        return tls_failure(code) && clock_may_be_why(words, req.url->endpoint) ? clock_words(words)
                                                                               : words;
    }
    long os_errno = 0;
    if (curl_easy_getinfo(req.handle.curl.get(), CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK &&
        os_errno != 0) {
        return errno_text(static_cast<int>(os_errno));
    }
    return "Unknown Error.";
}
