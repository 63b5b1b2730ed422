// CorvMoveFile: the device SDK's management request that moves a stored object, one POST to
// the management URL authorized with "Dmex <token>". Synchronous; keeps no state between
// calls and may run on any thread, each caller with its own CorvPutret.
#pragma once

#include "devicecloud/corv_putret.h"

// Result codes of CorvMoveFile; putret->error (at most 63 characters) tells more.
enum CorvMoveFileResult {
    kCorvMoveOk = 0,              // a response was read, whatever its status: see putret->code
    kCorvMoveNoRequest = -1,      // no request object ("ghttp_request_new return null")
    kCorvMovePrepareFailed = -2,  // the request could not be prepared (client's text)
    kCorvMoveTimeout = -4,        // the exchange ran out of time (client's text)
    kCorvMoveSendFailed = -5,     // the exchange failed otherwise ("<errno> <client's text>")
    kCorvMoveBadUrl = -7,         // the URL was refused, an https URL for one; error empty
};

// Clears *putret, then POSTs to url with no body (hence no Content-Length), the headers
// "Authorization: Dmex <token>" (the value cut to 511 characters) and "Content-Type:
// application/x-www-form-urlencoded". On 0, putret->code holds the status; for a status
// outside 200 to 299 putret->body holds a heap copy of the response body (release it with
// CorvFreePutret) and putret->reqid the first 16 characters of the response's X-Reqid.
// putret->isTimeout stays 0 even on a time-out: the result -4 says so.
// A null putret is answered with -1 and nothing written; a null token with -2 ("no
// management token"): nothing is sent then.
int CorvMoveFile(const char* url, const char* token, CorvPutret* putret);
