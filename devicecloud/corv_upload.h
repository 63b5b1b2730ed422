// The device SDK's multipart form upload of one object to the object store. Synchronous;
// called by the upload cycle's timer task, one upload at a time.
#pragma once

#include "devicecloud/corv_putret.h"
#include "devicecloud/ghttp.h"

// Results of the uploads below; the record's error text says more for every failure but
// kCorvUploadBadArgument (see the implementation file for each text).
enum CorvUploadResult {
    kCorvUploadOk = 0,            // the store answered 200
    kCorvUploadBadArgument = -1,  // a null token, path, buffer, endpoint or record, a negative
                                  // buffer length or a null name/value (record untouched)
    kCorvUploadNoSize = -2,       // the file's size could not be queried (system text)
    kCorvUploadReadFailed = -3,   // not a regular file, unreadable, changed while sent, or
                                  // other fields too large for their room
    kCorvUploadNoResources = -4,  // no request, body memory or random characters
    kCorvUploadSendFailed = -5,   // the exchange failed or timed out, or the URL was refused
    kCorvUploadRefused = -6,      // any status but 200
};

// Uploads the file at filePath to upHost as one multipart/form-data POST with the fields
// token, key (when non-null), "x-vr-meta-"+name for each params pair, and file.
// kCorvUploadOk only for status 200; a CorvUploadResult otherwise.
int CorvUploadFile(const char* filePath, const char* upHost, const char* token, const char* key,
                   const char** params, int paramCount, const char* mimeType, CorvPutret* putret);
int CorvUploadFile2(const char* filePath, const char* upHost, const char* token, const char* key,
                    const char* mimeType, CorvPutret* putret);
int CorvUploadBuffer(const char* buffer, int bufferLen, const char* upHost, const char* token,
                     const char* key, const char** params, int paramCount, const char** userVars,
                     int userVarCount, const char* mimeType, CorvPutret* putret);

// Copies the response body (when longer than 0 bytes) into putret->body and up to 16
// characters of the X-Reqid header into putret->reqid.
void getReqidAndResponse(ghttp_request* req, CorvPutret* putret);

// Writes min(n, len - 1) random characters (never "a", from the system's cryptographic
// generator) and a NUL; returns their number, fewer only when the generator failed.
int get_fix_random_str(char* buf, int len, int n);

// A process-wide callback for the upload code's diagnostic texts; install before uploads.
typedef void (*CorvGhttpLogFunc)(const char* text);
void CorvGhttpSetLog(CorvGhttpLogFunc callback);
void CorvGhttpLogger(const char* text);
