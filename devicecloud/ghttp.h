// A small synchronous HTTP/1.1 client with the ghttp request interface, running on libcurl's
// easy interface, over http or https (certificates always verified, see ghttp_transport.h).
// One request object, one exchange; the connection is kept open for the next request of the
// same thread to the same endpoint when the exchange succeeded. A request is used by one
// thread at a time; different requests are independent.
//
// Order of use: ghttp_request_new; ghttp_set_uri; type, headers and body in any order;
// ghttp_prepare; ghttp_process; read status, headers and body; ghttp_request_destroy (also
// after every failure once the request exists).
#pragma once

typedef struct ghttp_request ghttp_request;

typedef enum ghttp_type {
    ghttp_type_get = 0,
    ghttp_type_options = 1,
    ghttp_type_head = 2,
    ghttp_type_post = 3,
} ghttp_type;

typedef enum ghttp_status {
    ghttp_error = -1,
    ghttp_not_done = 0,
    ghttp_done = 1,
} ghttp_status;

// A new GET request, or null when memory is short.
ghttp_request* ghttp_request_new(void);
// Releases the request, its response and its connection. Null is allowed.
void ghttp_request_destroy(ghttp_request* req);

// 0, or -1 when the URL cannot be used: not "http://" or "https://", no host, or a bad port.
int ghttp_set_uri(ghttp_request* req, const char* uri);
// 0, or -1 for a type the client does not speak. 3 is POST.
int ghttp_set_type(ghttp_request* req, ghttp_type type);
// Copies name and value; setting a name again replaces its value. -1 when either holds CR or
// LF (the request is then refused by ghttp_prepare).
int ghttp_set_header(ghttp_request* req, const char* name, const char* value);
// The body is sent from the caller's memory, not copied: valid until ghttp_process returns.
int ghttp_set_body(ghttp_request* req, const char* body, int len);
// Three pieces sent back to back as one body, not copied.
int ghttp_set_body3(ghttp_request* req, const char* b1, int l1, const char* b2, int l2,
                    const char* b3, int l3);
// Head, the first fileLen bytes of the open file fd, and tail, sent back to back as one body.
// Nothing is copied or held whole: the file is read in steps from offset 0 while the body
// goes out, and fd must stay open until ghttp_process returns. When the file yields fewer
// bytes than fileLen, fails to read, or no longer has exactly fileLen bytes once they are
// sent, the exchange is abandoned before the body is complete (the peer gets fewer bytes
// than Content-Length and a closed connection) and ghttp_body_file_failed answers 1.
int ghttp_set_body_file3(ghttp_request* req, const char* head, int headLen, int fd,
                         long long fileLen, const char* tail, int tailLen);
// 1 when the last ghttp_process failed because the file piece of the body could not be sent
// as announced, else 0.
int ghttp_body_file_failed(ghttp_request* req);
// The request time-out in milliseconds (10000 unless changed; only tests change it, here or
// through common/wait_divisor.h).
void ghttp_set_timeout(ghttp_request* req, long timeout_ms);

// 0 when the request can be sent, non-zero otherwise.
int ghttp_prepare(ghttp_request* req);
// Performs the whole exchange: ghttp_error (-1) on failure, ghttp_done when a response was
// read. A response body longer than 1 MiB fails the exchange ("response body longer than
// 1048576 bytes") and is not kept. An upload (a body with a file) shares the send cap of
// upload_rate_limit.h, and fails at once, unsent, while the upload timetable pauses uploads.
ghttp_status ghttp_process(ghttp_request* req);

// After a failed ghttp_process: whether it ran out of time, and a text for the failure.
int ghttp_is_timeout(ghttp_request* req);
const char* ghttp_get_error(ghttp_request* req);

// The response: status, a header's value (name compared without case; null when absent),
// and the complete body with its length (0 when there is none).
int ghttp_status_code(ghttp_request* req);
const char* ghttp_get_header(ghttp_request* req, const char* name);
char* ghttp_get_body(ghttp_request* req);
int ghttp_get_body_len(ghttp_request* req);
