// The simple device requests: one synchronous GET or POST over the HTTP client, optionally
// with the device token, the response copied into the caller's buffer. Called by the segment
// report and the further device operations; safe from any thread, nothing kept between calls.
#include "devicecloud/simple_request.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/progress_line.h"
#include "devicecloud/corv_security.h"
#include "devicecloud/ghttp.h"
#include "devicecloud/ghttp_request_ptr.h"

namespace {

constexpr char kAuthScheme[] = "VorlaCorvaneDevice ";
constexpr char kDefaultPostType[] = "application/x-www-form-urlencoded";

const char* errorText(ghttp_request* req) {
    const char* text = ghttp_get_error(req);
    return text != nullptr ? text : "Unknown Error.";
}

}  // namespace

int corvSimpleHttpRequest(bool isPost, const char* url, char* resp, int respCap, int* respLen,
                          const char* body, int bodyLen, const char* contentType, const char* token,
                          int tokenLen) {
    // The token never goes out cut short or overlong; the line names the fault, not the token.
    if (token != nullptr && (tokenLen < 0 || tokenLen > kCorvMaxTokenLen)) {
        progress_line("CorvLogError token of %d bytes refused, at most %d allowed\n", tokenLen,
                      kCorvMaxTokenLen);
        return kCorvTokenTooLong;
    }

    ghttp_request_ptr req(ghttp_request_new());
    if (!req) {
        progress_line("ghttp_request_new error\n");
        return kCorvNoMemory;
    }
    if (url == nullptr || ghttp_set_uri(req.get(), url) != 0) {
        progress_line("ghttp_set_uri error\n");
        return kCorvBadUrl;
    }

    if (isPost) {
        ghttp_set_type(req.get(), ghttp_type_post);
        if (contentType == nullptr) {
            ghttp_set_header(req.get(), "Content-Type", kDefaultPostType);
        }
        if (bodyLen > 0 && body != nullptr) {
            ghttp_set_body(req.get(), body, bodyLen);
        }
    }
    if (contentType != nullptr) {
        ghttp_set_header(req.get(), "Content-Type", contentType);
    }
    if (token != nullptr) {
        std::string auth(kAuthScheme);
        auth.append(token, static_cast<size_t>(tokenLen));
        // A token with CR or LF makes the client refuse the request at ghttp_prepare.
        ghttp_set_header(req.get(), "Authorization", auth.c_str());
    }

    if (ghttp_prepare(req.get()) != 0) {
        progress_line("CorvLogError \n");
        return kCorvSendFailed;
    }
    if (ghttp_process(req.get()) == ghttp_error) {
        if (ghttp_is_timeout(req.get())) {
            progress_line("ghttp_is_timeout CorvLogError %s\n", errorText(req.get()));
            return kCorvTimeout;
        }
        progress_line("ghttp_process error %s\n", errorText(req.get()));
        return kCorvSendFailed;
    }

    const int status = ghttp_status_code(req.get());
    // A status the client could not read must not pass for success (0) or a negative code.
    if (status <= 0) {
        progress_line("CorvLogError \n");
        return kCorvSendFailed;
    }
    if (status < 200 || status > 299) {
        progress_line("CorvLogError \n");
        return status;
    }
    const char* respBody = ghttp_get_body(req.get());
    const int fullLen = respBody != nullptr ? std::max(ghttp_get_body_len(req.get()), 0) : 0;
    if (respLen != nullptr) {
        *respLen = fullLen;
    }
    if (resp != nullptr && respCap >= 1) {
        const int copied = std::min(fullLen, respCap - 1);
        if (copied > 0) {
            std::memcpy(resp, respBody, static_cast<size_t>(copied));
        }
        resp[copied] = '\0';
    }
    return kCorvOk;
}

int CorvSimpleHttpGet(const char* url, char* resp, int respCap, int* respLen) {
    return corvSimpleHttpRequest(false, url, resp, respCap, respLen, nullptr, 0, nullptr, nullptr,
                                 0);
}

int CorvSimpleHttpGetWithToken(const char* url, char* resp, int respCap, int* respLen,
                               const char* token, int tokenLen) {
    return corvSimpleHttpRequest(false, url, resp, respCap, respLen, nullptr, 0, nullptr, token,
                                 tokenLen);
}

int CorvSimpleHttpPost(const char* url, char* resp, int respCap, int* respLen, const char* body,
                       int bodyLen, const char* contentType) {
    return corvSimpleHttpRequest(true, url, resp, respCap, respLen, body, bodyLen, contentType,
                                 nullptr, 0);
}

int CorvSimpleHttpPostWithToken(const char* url, char* resp, int respCap, int* respLen,
                                const char* body, int bodyLen, const char* contentType,
                                const char* token, int tokenLen) {
    return corvSimpleHttpRequest(true, url, resp, respCap, respLen, body, bodyLen, contentType,
                                 token, tokenLen);
}
