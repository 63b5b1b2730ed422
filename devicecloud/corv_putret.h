// CorvPutret: the result record of the device SDK's upload and management calls. The caller
// owns the record; body, when set, is a heap copy released with CorvFreePutret.
#pragma once

typedef struct CorvPutret {
    int code;            // HTTP status of the response; 0 while none was received
    char isTimeout;      // 1 when the request failed by time-out
    char reqid[17];      // first 16 characters of the response's X-Reqid
    char sentReqid[17];  // the X-Reqid the upload sent
    char error[64];      // error text, at most 63 characters
    char* body;          // NUL-terminated copy of the response body, or null
} CorvPutret;

// Frees body if set and nulls it; safe on a zero-filled record and when called twice.
void CorvFreePutret(CorvPutret* putret);
