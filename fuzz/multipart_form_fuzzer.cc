// Fuzz target: the upload's multipart form builder (vr_memconcat, vr_addformfield and the
// sizes of form_field_size), put together the way the upload puts them together: "--", text
// fields, the file part, the closing delimiter. The file part is streamed: an empty part whose
// closing bytes become the tail sent after the file's bytes. Names, values, MIME type and file
// content come from the input. Every area has exactly the reserved size, so AddressSanitizer
// reports any byte written past its room; the body must read back, with an independent reader, to
// the same fields.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/c_handle.h"
#include "devicecloud/corv_upload_form.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/multipart_reader.h"

namespace {

constexpr char kBoundaryPrefix[] = "--------CORVFormBoundary";
constexpr int kBoundaryLen = 40;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A header text (name or MIME type): C string without line ends, as callers pass them.
std::string header_text(FuzzedDataProvider& in, size_t max) {
    std::string s = in.ConsumeRandomLengthString(max);
    std::string out;
    for (char c : s) {
        if (c != '\0' && c != '\r' && c != '\n')
            out += c;
    }
    return out;
}

struct text_field {
    std::string name;
    std::string value;
};

// "--" and the text fields, as the upload writes them before the file part; each field's
// bytes must be exactly what form_field_size promised.
char* write_head_fields(char* p, const std::string& boundary, const std::vector<text_field>& fields,
                        int* total) {
    p = vr_memconcat(p, "--", 2);
    *total = 2;
    for (const text_field& f : fields) {
        char* before = p;
        p = vr_addformfield(p, boundary.data(), kBoundaryLen, f.name.c_str(), f.value.data(),
                            static_cast<int>(f.value.size()), nullptr, total);
        FUZZ_CHECK(p - before ==
                   form_field_size(f.name.size(), static_cast<int64_t>(f.value.size()), nullptr));
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::string boundary(kBoundaryPrefix);
    for (size_t i = boundary.size(); i < static_cast<size_t>(kBoundaryLen); ++i)
        boundary += kAlphabet[in.ConsumeIntegralInRange<size_t>(0, sizeof kAlphabet - 2)];

    std::vector<text_field> fields(in.ConsumeIntegralInRange<size_t>(0, 6));
    for (text_field& f : fields) {
        f.name = header_text(in, 48);
        f.value = in.ConsumeRandomLengthString(300);
    }
    const bool typed = in.ConsumeBool();
    const std::string mime = typed ? header_text(in, 40) : std::string();
    const std::string content = in.ConsumeRemainingBytesAsString();

    // A value holding the delimiter cannot be framed by any multipart writer; the random
    // boundary is what makes that practically impossible for real data.
    const std::string delimiter = "\r\n--" + boundary;
    auto framable = [&delimiter](const std::string& value) {
        return (value + delimiter).find(delimiter) == value.size();
    };
    for (const text_field& f : fields) {
        if (!framable(f.value))
            return 0;
    }
    if (!framable(content))
        return 0;

    const char* mime_type = typed ? mime.c_str() : nullptr;
    int64_t head_fields = 0;
    for (const text_field& f : fields)
        head_fields +=
            form_field_size(f.name.size(), static_cast<int64_t>(f.value.size()), nullptr);

    std::string body;
    // The upload's layout: the file part is written empty, and the area's last bytes
    // (CRLF "--" B "--" CRLF) become the tail sent after the file's bytes.
    const int64_t reserved = kFormEnvelope + head_fields + form_field_size(4, 0, mime_type);
    c_handle<char, std::free> area(static_cast<char*>(std::malloc(reserved)));
    FUZZ_CHECK(area != nullptr);
    int total = 0;
    char* p = write_head_fields(area.get(), boundary, fields, &total);
    p = vr_addformfield(p, boundary.data(), kBoundaryLen, "file", "", 0, mime_type, &total);
    FUZZ_CHECK(p != nullptr);
    p = vr_memconcat(p, boundary.data(), kBoundaryLen);
    p = vr_memconcat(p, "--\r\n", 4);
    total += kBoundaryLen + 4;
    FUZZ_CHECK(p - area.get() == total);
    FUZZ_CHECK(total == reserved);
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    FUZZ_CHECK(std::string(area.get() + total - tail.size(), tail.size()) == tail);
    body.assign(area.get(), total - tail.size());
    body += content;
    body += tail;

    std::vector<form_part> parts;
    std::string why;
    if (!read_multipart(body, boundary, &parts, &why)) {
        std::fprintf(stderr, "unreadable form: %s\n", why.c_str());
        FUZZ_CHECK(false);
    }
    FUZZ_CHECK(parts.size() == fields.size() + 1);
    for (size_t i = 0; i < fields.size(); ++i) {
        FUZZ_CHECK(parts[i].name == fields[i].name);
        FUZZ_CHECK(!parts[i].has_type);
        FUZZ_CHECK(parts[i].value == fields[i].value);
    }
    const form_part& file = parts.back();
    FUZZ_CHECK(file.name == "file");
    FUZZ_CHECK(file.has_type == typed);
    FUZZ_CHECK(file.content_type == mime);
    FUZZ_CHECK(file.value == content);
    return 0;
}
