// The device SDK's form upload: one multipart/form-data POST per object, sent through the
// ghttp client. Called by the upload cycle's timer task, one upload at a time; blocks until
// the exchange ends.
//
// The fields before the object's bytes (the head) and the closing delimiter (the tail) are
// built in a small area of their own; the object's bytes are sent between them, from the
// caller's buffer or read from the file in steps while the body goes out. An upload so needs
// the same few KiB of memory whatever the size of the file, and files of any size are sent.
//
// Results: 0 for status 200; -1 for a null token, path/buffer, endpoint or record, a
// negative buffer length or a null name/value in the pairs (record untouched); -2 when the
// file's size cannot be queried (system text); -3 when the file is not a regular file (a
// symbolic link is never followed), cannot be opened for update, or fails to read, grows or
// shrinks while it is sent ("read file error": the transfer is then abandoned before the body
// is complete, so the store never takes a partial object), when its size or modification time
// at the end of the send differs from the open (also "read file error"), or when the other
// fields would not fit their room ("form fields too large"); -4 when the HTTP request, the
// body memory or the random characters cannot be had ("ghttp_request_new return null", "body
// memory allocation failed", "random source failed"); -5 when the exchange
// failed (client's text, or "ghttp_process timeout[...]"), or when the client refused the
// endpoint URL or the prepared request ("ghttp_set_uri failed", "ghttp_prepare failed":
// nothing is sent then); -6 for any other status.
//
// The body is built as head fields, file part and closing delimiter in three steps, so that
// where the file part's bytes come from stays the concern of one step.
#include "devicecloud/corv_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/c_handle.h"
#include "common/errno_text.h"
#include "common/unique_fd.h"
#include "devicecloud/corv_sent_file.h"
#include "devicecloud/corv_upload_form.h"
#include "devicecloud/corv_upload_seam.h"
#include "devicecloud/ghttp_request_ptr.h"

namespace {

constexpr char kBoundaryPrefix[] = "--------CORVFormBoundary";
constexpr int kBoundaryLen = 40;
constexpr int kRandomLen = 16;
constexpr int kMetaNameRoom = 32;  // "x-vr-meta-" and at most 21 characters of the name
constexpr int kMetaNameKeep = 21;
constexpr int64_t kFileRoom = 5120;    // head and tail of the file variants
constexpr int64_t kBufferRoom = 1636;  // head and tail of the buffer variant
// The tail after the object's bytes: CRLF "--" B "--" CRLF.
constexpr int kTailLen = 48;

void* real_alloc(size_t size, bool zeroed) {
    return zeroed ? std::calloc(1, size) : std::malloc(size);
}

std::atomic<CorvUploadAllocFunc> g_alloc{real_alloc};

using BodyMemory = c_handle<char, std::free>;

// One name/value pair list of the form: texts alternate name, value; a dangling name of an
// odd count is ignored.
struct pair_list {
    const char** texts;
    int count;
    int pairs() const { return texts == nullptr || count < 2 ? 0 : count / 2; }
    const char* name(int i) const { return texts[2 * i]; }
    const char* value(int i) const { return texts[2 * i + 1]; }
    bool usable() const {
        if (count > 0 && texts == nullptr)
            return false;
        for (int i = 0; i < pairs(); ++i) {
            if (name(i) == nullptr || value(i) == nullptr)
                return false;
        }
        return true;
    }
};

struct upload_form {
    const char* token;
    const char* key;
    pair_list params;
    pair_list userVars;
    const char* mimeType;
};

int fail(CorvPutret* putret, int result, const char* text) {
    std::snprintf(putret->error, sizeof putret->error, "%s", text);
    char line[128];
    std::snprintf(line, sizeof line, "corvUpload failed (%d): %s", result, putret->error);
    CorvGhttpLogger(line);
    return result;
}

std::string meta_name(const char* name) {
    char room[kMetaNameRoom];
    std::snprintf(room, sizeof room, "x-vr-meta-%.*s", kMetaNameKeep, name);
    return room;
}

// Bytes of every field before the file part, and of the file part's framing.
int64_t head_fields_size(const upload_form& form) {
    int64_t size = form_field_size(5, static_cast<int64_t>(strlen(form.token)), nullptr);
    if (form.key != nullptr)
        size += form_field_size(3, strlen(form.key), nullptr);
    for (int i = 0; i < form.params.pairs(); ++i) {
        size += form_field_size(meta_name(form.params.name(i)).size(), strlen(form.params.value(i)),
                                nullptr);
    }
    for (int i = 0; i < form.userVars.pairs(); ++i) {
        size +=
            form_field_size(strlen(form.userVars.name(i)), strlen(form.userVars.value(i)), nullptr);
    }
    return size;
}

// Everything but the object's bytes: envelope, fields, and the file part's framing.
int64_t framing_size(const upload_form& form) {
    return kFormEnvelope + head_fields_size(form) + form_field_size(4, 0, form.mimeType);
}

char* add_text_field(char* p, const char* boundary, const char* name, const char* value,
                     int* total) {
    return vr_addformfield(p, boundary, kBoundaryLen, name, value, static_cast<int>(strlen(value)),
                           nullptr, total);
}

// "--" and the fields token, key, metadata and extra pairs, in that order.
char* write_head_fields(char* p, const char* boundary, const upload_form& form, int* total) {
    p = vr_memconcat(p, "--", 2);
    *total = 2;
    p = add_text_field(p, boundary, "token", form.token, total);
    if (form.key != nullptr)
        p = add_text_field(p, boundary, "key", form.key, total);
    for (int i = 0; i < form.params.pairs(); ++i) {
        p = add_text_field(p, boundary, meta_name(form.params.name(i)).c_str(),
                           form.params.value(i), total);
    }
    for (int i = 0; i < form.userVars.pairs(); ++i) {
        p = add_text_field(p, boundary, form.userVars.name(i), form.userVars.value(i), total);
    }
    return p;
}

char* write_closing(char* p, const char* boundary, int* total) {
    p = vr_memconcat(p, boundary, kBoundaryLen);
    p = vr_memconcat(p, "--\r\n", 4);
    *total += kBoundaryLen + 4;
    return p;
}

// The body: head, the object's bytes (the caller's memory, or the open file), and tail.
struct upload_body {
    BodyMemory memory;
    const char* head = nullptr;
    int headLen = 0;
    const char* middle = nullptr;
    int middleLen = 0;
    unique_fd file;
    int64_t fileLen = 0;
    struct stat opened {};  // the file as it was at the open
    const char* tail = nullptr;
    int tailLen = 0;
};

// Writes head and tail around an empty file part into area; the object's bytes go between.
void write_head_and_tail(char* area, const char* boundary, const upload_form& form,
                         upload_body& body) {
    int total = 0;
    char* p = write_head_fields(area, boundary, form, &total);
    p = vr_addformfield(p, boundary, kBoundaryLen, "file", "", 0, form.mimeType, &total);
    write_closing(p, boundary, &total);
    // The file part's CRLF "--" would follow the object's bytes: they begin the tail.
    body.head = area;
    body.headLen = total - kTailLen;
    body.tail = body.head + body.headLen;
    body.tailLen = kTailLen;
}

// Opens the file for the file variants' body; 0 or a result code already written to putret.
int open_file_body(const char* filePath, const char* boundary, const upload_form& form,
                   CorvPutret* putret, upload_body& body) {
    struct stat st;
    if (lstat(filePath, &st) != 0)
        return fail(putret, kCorvUploadNoSize, errno_text(errno).c_str());
    // Opening a FIFO or a device would block or never end, and a link would send whatever it
    // points to: only regular files are read.
    if (!S_ISREG(st.st_mode))
        return fail(putret, kCorvUploadReadFailed, "read file error");
    if (framing_size(form) > kFileRoom)
        return fail(putret, kCorvUploadReadFailed, "form fields too large");
    body.memory.reset(static_cast<char*>(g_alloc.load()(kFileRoom, false)));
    if (!body.memory)
        return fail(putret, kCorvUploadNoResources, "body memory allocation failed");
    // Opened for reading and updating: a segment the service could not remove afterwards is
    // not uploaded at all. O_NONBLOCK keeps a FIFO swapped in after the check from blocking,
    // O_NOFOLLOW a link swapped in from being followed.
    body.file.reset(::open(filePath, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (body.file.get() < 0 || fstat(body.file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(putret, kCorvUploadReadFailed, "read file error");
    body.opened = st;
    // The length announced is the file's size now; the client refuses to finish a body whose
    // file no longer has it.
    body.fileLen = st.st_size;
    write_head_and_tail(body.memory.get(), boundary, form, body);
    return 0;
}

// Builds the buffer variant's head and tail around the caller's bytes.
int build_buffer_body(const char* buffer, int bufferLen, const char* boundary,
                      const upload_form& form, CorvPutret* putret, upload_body& body) {
    if (framing_size(form) > kBufferRoom)
        return fail(putret, kCorvUploadReadFailed, "form fields too large");
    body.memory.reset(static_cast<char*>(g_alloc.load()(kBufferRoom, true)));
    if (!body.memory)
        return fail(putret, kCorvUploadNoResources, "body memory allocation failed");
    write_head_and_tail(body.memory.get(), boundary, form, body);
    body.middle = buffer;
    body.middleLen = bufferLen;
    return 0;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the open file still has the size and modification time it had at the open: a file
// written to while it was sent (in place, without changing its length) is not the file sent.
bool file_unchanged(const upload_body& body) {
    struct stat now;
    return fstat(body.file.get(), &now) == 0 && now.st_size == body.opened.st_size &&
           same_time(now.st_mtim, body.opened.st_mtim);
}

int send_form(const char* upHost, const char* boundary, upload_body& body, bool isFile,
              CorvPutret* putret) {
    char contentType[192];
    std::snprintf(contentType, sizeof contentType, "multipart/form-data; boundary=%s", boundary);
    ghttp_request_ptr req(ghttp_request_new());
    if (!req)
        return fail(putret, kCorvUploadNoResources, "ghttp_request_new return null");
    if (ghttp_set_uri(req.get(), upHost) != 0)
        return fail(putret, kCorvUploadSendFailed, "ghttp_set_uri failed");
    ghttp_set_header(req.get(), "Content-Type", contentType);
    if (get_fix_random_str(putret->sentReqid, sizeof putret->sentReqid, kRandomLen) != kRandomLen)
        return fail(putret, kCorvUploadNoResources, "random source failed");
    ghttp_set_header(req.get(), "X-Reqid", putret->sentReqid);
    ghttp_set_type(req.get(), ghttp_type_post);
    if (isFile) {
        ghttp_set_body_file3(req.get(), body.head, body.headLen, body.file.get(), body.fileLen,
                             body.tail, body.tailLen);
    } else {
        ghttp_set_body3(req.get(), body.head, body.headLen, body.middle, body.middleLen, body.tail,
                        body.tailLen);
    }
    if (ghttp_prepare(req.get()) != 0)
        return fail(putret, kCorvUploadSendFailed, "ghttp_prepare failed");

    ghttp_status status = ghttp_process(req.get());
    const bool changed = isFile && !file_unchanged(body);
    body.memory.reset();  // released as soon as the exchange is over
    body.file.reset();
    if ((status == ghttp_error && ghttp_body_file_failed(req.get())) || changed) {
        // The store got an incomplete body and a closed connection, or bytes that the file no
        // longer holds; the file stays. The record reads as for a file that could not be read
        // before sending.
        std::memset(putret, 0, sizeof *putret);
        return fail(putret, kCorvUploadReadFailed, "read file error");
    }
    if (status == ghttp_error) {
        if (ghttp_is_timeout(req.get())) {
            char text[sizeof putret->error];
            std::snprintf(text, sizeof text, "ghttp_process timeout[%s]",
                          ghttp_get_error(req.get()));
            putret->isTimeout = 1;
            return fail(putret, kCorvUploadSendFailed, text);
        }
        getReqidAndResponse(req.get(), putret);
        return fail(putret, kCorvUploadSendFailed, ghttp_get_error(req.get()));
    }
    putret->code = ghttp_status_code(req.get());
    if (putret->code == 200)
        return kCorvUploadOk;
    getReqidAndResponse(req.get(), putret);
    char line[64];
    std::snprintf(line, sizeof line, "corvUpload got status %d", putret->code);
    CorvGhttpLogger(line);
    return kCorvUploadRefused;
}

}  // namespace

void CorvUploadSetAllocatorForTest(CorvUploadAllocFunc alloc) {
    g_alloc.store(alloc != nullptr ? alloc : real_alloc);
}

namespace {

int upload(const char* filePathOrBuffer, int bufferLen, const char* upHost, const char* token,
           const char* key, const char** params, int paramCount, const char** userVars,
           int userVarCount, const char* mimeType, CorvPutret* putret, int isFile,
           CorvSentFile* sent) {
    if (token == nullptr || filePathOrBuffer == nullptr)
        return kCorvUploadBadArgument;
    upload_form form{token, key, {params, paramCount}, {userVars, userVarCount}, mimeType};
    if (upHost == nullptr || putret == nullptr || bufferLen < 0 || !form.params.usable() ||
        !form.userVars.usable()) {
        return kCorvUploadBadArgument;
    }
    std::memset(putret, 0, sizeof *putret);

    char boundary[kBoundaryLen + 1];
    std::memcpy(boundary, kBoundaryPrefix, sizeof kBoundaryPrefix - 1);
    if (get_fix_random_str(boundary + kBoundaryLen - kRandomLen, kRandomLen + 1, kRandomLen) !=
        kRandomLen) {
        return fail(putret, kCorvUploadNoResources, "random source failed");
    }

    upload_body body;
    int built = isFile
                    ? open_file_body(filePathOrBuffer, boundary, form, putret, body)
                    : build_buffer_body(filePathOrBuffer, bufferLen, boundary, form, putret, body);
    if (built != 0)
        return built;
    const int result = send_form(upHost, boundary, body, isFile != 0, putret);
    if (result == 0 && sent != nullptr) {
        sent->dev = body.opened.st_dev;
        sent->ino = body.opened.st_ino;
        sent->size = body.opened.st_size;
        sent->mtime = body.opened.st_mtim;
    }
    return result;
}

}  // namespace

static int corvUpload(const char* filePathOrBuffer, int bufferLen, const char* upHost,
                      const char* token, const char* key, const char** params, int paramCount,
                      const char** userVars, int userVarCount, const char* mimeType,
                      CorvPutret* putret, int isFile) {
    return upload(filePathOrBuffer, bufferLen, upHost, token, key, params, paramCount, userVars,
                  userVarCount, mimeType, putret, isFile, nullptr);
}

int CorvUploadFileSent(const char* filePath, const char* upHost, const char* token, const char* key,
                       const char** params, int paramCount, const char* mimeType,
                       CorvPutret* putret, CorvSentFile* sent) {
    return upload(filePath, 0, upHost, token, key, params, paramCount, nullptr, 0, mimeType, putret,
                  1, sent);
}

int CorvUploadFile(const char* filePath, const char* upHost, const char* token, const char* key,
                   const char** params, int paramCount, const char* mimeType, CorvPutret* putret) {
    return corvUpload(filePath, 0, upHost, token, key, params, paramCount, nullptr, 0, mimeType,
                      putret, 1);
}

int CorvUploadFile2(const char* filePath, const char* upHost, const char* token, const char* key,
                    const char* mimeType, CorvPutret* putret) {
    return corvUpload(filePath, 0, upHost, token, key, nullptr, 0, nullptr, 0, mimeType, putret, 1);
}

int CorvUploadBuffer(const char* buffer, int bufferLen, const char* upHost, const char* token,
                     const char* key, const char** params, int paramCount, const char** userVars,
                     int userVarCount, const char* mimeType, CorvPutret* putret) {
    return corvUpload(buffer, bufferLen, upHost, token, key, params, paramCount, userVars,
                      userVarCount, mimeType, putret, 0);
}
