// Building blocks of the upload's multipart/form-data body: plain copies into a pre-sized
// area with a running total of the bytes written. Used by corvUpload; no state, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// A field costs this many bytes besides its name and value (boundary of 40 characters):
// B CRLF "Content-Disposition: form-data; name=" '"' name '"' CRLF CRLF value CRLF "--".
constexpr int64_t kFormFieldFraming = 89;
// CRLF "Content-Type: " before a MIME type on the file part.
constexpr int64_t kFormTypeLineFraming = 16;
// The opening "--" and the closing B "--" CRLF.
constexpr int64_t kFormEnvelope = 46;
// The closing delimiter that follows the last field: B "--" CRLF.
constexpr int64_t kFormClosing = 44;

// Bytes that one field adds to the body.
int64_t form_field_size(size_t nameLen, int64_t valueLen, const char* mimeType);

// Copies len bytes to dst; returns the position just after them.
char* vr_memconcat(char* dst, const void* src, size_t len);

// Appends one field at dst, from the boundary through the trailing "--", adds the bytes
// written to *total and returns the position after them. The value is valueLen bytes at
// value; a file's bytes are never copied here, the upload streams them after the head. The
// caller has checked that the field fits the area.
char* vr_addformfield(char* dst, const char* boundary, int boundaryLen, const char* name,
                      const char* value, int valueLen, const char* mimeType, int* total);
