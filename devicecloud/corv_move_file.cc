// The management move request: one bodiless POST over the ghttp client, its outcome written
// into the caller's CorvPutret. Safe from any thread; each call owns its request.
#include "devicecloud/corv_move_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "devicecloud/corv_upload.h"
#include "devicecloud/ghttp.h"
#include "devicecloud/ghttp_request_ptr.h"

namespace {

constexpr char kContentType[] = "application/x-www-form-urlencoded";
// "Dmex " and the token, at most 511 characters and the NUL.
constexpr size_t kAuthRoom = 512;

// The client's text for the last failure; snprintf into error cuts it to 63 characters.
const char* clientError(ghttp_request* req) {
    const char* text = ghttp_get_error(req);
    return text != nullptr ? text : "Unknown Error.";
}

}  // namespace

int CorvMoveFile(const char* url, const char* token, CorvPutret* putret) {
    if (putret == nullptr)
        return kCorvMoveNoRequest;
    std::memset(putret, 0, sizeof *putret);

    ghttp_request_ptr req(ghttp_request_new());
    if (!req) {
        std::snprintf(putret->error, sizeof putret->error, "%s", "ghttp_request_new return null");
        return kCorvMoveNoRequest;
    }
    if (url == nullptr || ghttp_set_uri(req.get(), url) != 0)
        return kCorvMoveBadUrl;

    ghttp_set_type(req.get(), ghttp_type_post);
    // Without a token there is nothing to authorize the move with: never send it bare.
    if (token == nullptr) {
        std::snprintf(putret->error, sizeof putret->error, "%s", "no management token");
        return kCorvMovePrepareFailed;
    }
    char auth[kAuthRoom];
    std::snprintf(auth, sizeof auth, "Dmex %s", token);
    // A token with CR or LF is refused by the client here and fails ghttp_prepare below.
    ghttp_set_header(req.get(), "Authorization", auth);
    ghttp_set_header(req.get(), "Content-Type", kContentType);

    if (ghttp_prepare(req.get()) != 0) {
        std::snprintf(putret->error, sizeof putret->error, "%s", clientError(req.get()));
        return kCorvMovePrepareFailed;
    }
    errno = 0;
    if (ghttp_process(req.get()) == ghttp_error) {
        const int savedErrno = errno;
        if (ghttp_is_timeout(req.get())) {
            std::snprintf(putret->error, sizeof putret->error, "%s", clientError(req.get()));
            return kCorvMoveTimeout;
        }
        std::snprintf(putret->error, sizeof putret->error, "%d %s", savedErrno,
                      clientError(req.get()));
        return kCorvMoveSendFailed;
    }

    putret->code = ghttp_status_code(req.get());
    if (putret->code < 200 || putret->code > 299)
        getReqidAndResponse(req.get(), putret);
    return kCorvMoveOk;
}
