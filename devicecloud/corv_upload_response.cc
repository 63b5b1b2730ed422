// Copies what a failed upload's response carried into the result record. Called by the
// upload and the further device-SDK requests on the thread that owns the request.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devicecloud/corv_upload.h"

void getReqidAndResponse(ghttp_request* req, CorvPutret* putret) {
    if (req == nullptr || putret == nullptr)
        return;
    int len = ghttp_get_body_len(req);
    const char* body = ghttp_get_body(req);
    if (len > 0 && body != nullptr) {
        // malloc, so that CorvFreePutret's free matches.
        char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
        if (copy != nullptr) {
            std::memcpy(copy, body, static_cast<size_t>(len));
            copy[len] = '\0';
            putret->body = copy;
        }
    }
    const char* reqid = ghttp_get_header(req, "X-Reqid");
    if (reqid != nullptr)
        std::snprintf(putret->reqid, sizeof putret->reqid, "%s", reqid);
}
