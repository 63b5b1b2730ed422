// Feeds a request's body to libcurl as it asks for it: pieces in the caller's memory are copied
// straight from there, pieces read from a file are read in steps into libcurl's own buffer, so
// nothing of a file is held beyond one step. A file that fails to read or does not hold exactly
// its announced length ends the transfer early. An upload's bytes are granted by the uploads'
// shared bucket (upload_rate_limit.h) first, which may wait. libcurl calls these from
// ghttp_process, on the thread that owns the request.
#include "devicecloud/ghttp_request_body.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/errno_text.h"
#include "devicecloud/ghttp_test_seam.h"
#include "devicecloud/upload_rate_limit.h"

namespace {

std::atomic<ghttp_body_file_hook> g_body_file_hook{nullptr};

}  // namespace

uint64_t ghttp_body_length(const ghttp_request& req) {
    uint64_t total = 0;
    for (const auto& piece : req.body)
        total += piece.len;
    return total;
}

bool ghttp_has_file_piece(const ghttp_request& req) {
    for (const auto& piece : req.body) {
        if (piece.fd >= 0)
            return true;
    }
    return false;
}

namespace {

// Marks the exchange as failed by its body file; the read callback then aborts the transfer.
size_t body_file_fails(ghttp_request* req, const std::string& why) {
    req->body_file_failed = true;
    req->body_file_error = why;
    return CURL_READFUNC_ABORT;
}

// Reads up to room bytes of the current file piece to out; the count, or -1 after marking
// the failure. At the piece's end the file must still have exactly the announced length, so
// a file that grew or shrank meanwhile is never sent as if it were whole.
ssize_t read_file_piece(ghttp_request* req, const ghttp_body_piece& piece, char* out, size_t room) {
    size_t got = 0;
    uint64_t left = piece.len - req->piece_offset;
    if (left > 0 && room > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, room));
        ssize_t n;
        do {
            n = pread(piece.fd, out, want, static_cast<off_t>(req->piece_offset));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            body_file_fails(req, errno_text(errno));
            return -1;
        }
        if (n == 0) {
            body_file_fails(req, "body file shrank while sent");
            return -1;
        }
        got = static_cast<size_t>(n);
        req->piece_offset += got;
        if (ghttp_body_file_hook hook = g_body_file_hook.load())
            hook(piece.fd, static_cast<int64_t>(req->piece_offset));
    }
    if (req->piece_offset == piece.len) {
        struct stat st;
        if (fstat(piece.fd, &st) != 0) {
            body_file_fails(req, errno_text(errno));
            return -1;
        }
        if (static_cast<uint64_t>(st.st_size) != piece.len) {
            body_file_fails(req, "body file changed size while sent");
            return -1;
        }
    }
    return static_cast<ssize_t>(got);
}

// Feeds the body pieces to libcurl: memory pieces straight from the caller's memory, file
// pieces read into libcurl's own buffer, so nothing of the file is held beyond one step.
}  // namespace

size_t ghttp_read_body(char* out, size_t size, size_t count, void* userdata) {
    auto* req = static_cast<ghttp_request*>(userdata);
    // An upload hands libcurl only the bytes the shared bucket grants; libcurl sends what it
    // gets and asks again.
    size_t room = req->rate_limited ? ghttp_upload_take(size * count) : size * count;
    size_t written = 0;
    while (req->piece < req->body.size()) {
        const ghttp_body_piece& piece = req->body[req->piece];
        if (piece.fd >= 0) {
            // A file piece at its end is checked and passed even with no room left.
            if (written == room && req->piece_offset < piece.len)
                break;
            ssize_t n = read_file_piece(req, piece, out + written, room - written);
            if (n < 0)
                return CURL_READFUNC_ABORT;
            written += static_cast<size_t>(n);
        } else {
            if (written == room)
                break;
            size_t n = static_cast<size_t>(
                std::min<uint64_t>(room - written, piece.len - req->piece_offset));
            std::memcpy(out + written, piece.data + req->piece_offset, n);
            written += n;
            req->piece_offset += n;
        }
        if (req->piece_offset == piece.len) {
            ++req->piece;
            req->piece_offset = 0;
        }
    }
    if (req->rate_limited && written < room)
        ghttp_upload_give_back(room - written);
    return written;
}

// libcurl rewinds the body only to resend it from the start.
int ghttp_seek_body(void* userdata, curl_off_t offset, int origin) {
    auto* req = static_cast<ghttp_request*>(userdata);
    if (origin != SEEK_SET || offset != 0)
        return CURL_SEEKFUNC_CANTSEEK;
    req->piece = 0;
    req->piece_offset = 0;
    return CURL_SEEKFUNC_OK;
}

void ghttp_set_body_file_hook_for_test(ghttp_body_file_hook hook) {
    g_body_file_hook.store(hook);
}
