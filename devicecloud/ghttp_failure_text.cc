// The failure text of an exchange that did not complete, as ghttp_get_error reports it: the
// body file's trouble, the response cap, the resolver's words for a failed look-up
// (ghttp_resolve.h), the TLS library's for a certificate that does not verify, the system's for
// a socket error, else "Unknown Error.". Called by ghttp_process on the thread that owns the
// request.
#include "devicecloud/ghttp_failure_text.h"

#include "common/errno_text.h"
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
    // A certificate that does not verify is told in the TLS library's words.
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
        tls_failure(code)) {
        return req.curl_error[0] != '\0' ? req.curl_error : curl_easy_strerror(code);
    }
    long os_errno = 0;
    if (curl_easy_getinfo(req.handle.curl.get(), CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK &&
        os_errno != 0) {
        return errno_text(static_cast<int>(os_errno));
    }
    return "Unknown Error.";
}
