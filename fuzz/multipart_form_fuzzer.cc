// Fuzz target: the upload's multipart form builder (vr_memconcat, vr_addformfield and the
// sizes of form_field_size), put together the way the upload puts them together: "--", text
// fields, the file part read from disk, the closing delimiter. Names, values, MIME type, file
// content and the room reserved for the file come from the input. The body lives in an area
// of exactly the reserved size, so AddressSanitizer reports any byte written past its room;
// the body must read back, with an independent reader, to the same fields.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "devicecloud/corv_upload_form.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_scratch_file.h"
#include "fuzz/multipart_reader.h"

namespace {

constexpr char kBoundaryPrefix[] = "--------CORVFormBoundary";
constexpr int kBoundaryLen = 40;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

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

struct TextField {
    std::string name;
    std::string value;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::string boundary(kBoundaryPrefix);
    for (size_t i = boundary.size(); i < static_cast<size_t>(kBoundaryLen); ++i)
        boundary += kAlphabet[in.ConsumeIntegralInRange<size_t>(0, sizeof kAlphabet - 2)];

    std::vector<TextField> fields(in.ConsumeIntegralInRange<size_t>(0, 6));
    for (TextField& f : fields) {
        f.name = header_text(in, 48);
        f.value = in.ConsumeRandomLengthString(300);
    }
    const bool typed = in.ConsumeBool();
    const std::string mime = typed ? header_text(in, 40) : std::string();
    // The room reserved for the file: its size, or a little more or less than it.
    const int room_delta = in.ConsumeIntegralInRange<int>(-4, 4);
    const std::string content = in.ConsumeRemainingBytesAsString();
    const int room = static_cast<int>(content.size()) + room_delta;
    if (room < 0)
        return 0;

    // A value holding the delimiter cannot be framed by any multipart writer; the random
    // boundary is what makes that practically impossible for real data.
    const std::string delimiter = "\r\n--" + boundary;
    auto framable = [&delimiter](const std::string& value) {
        return (value + delimiter).find(delimiter) == value.size();
    };
    for (const TextField& f : fields) {
        if (!framable(f.value))
            return 0;
    }
    if (!framable(content))
        return 0;

    const std::string& path =
        write_fuzz_scratch_file(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    const char* mime_type = typed ? mime.c_str() : nullptr;

    int64_t reserved = kFormEnvelope + form_field_size(4, room, mime_type);
    for (const TextField& f : fields)
        reserved += form_field_size(f.name.size(), static_cast<int64_t>(f.value.size()), nullptr);
    std::unique_ptr<char, FreeDeleter> area(static_cast<char*>(std::malloc(reserved)));
    FUZZ_CHECK(area != nullptr);

    char* p = vr_memconcat(area.get(), "--", 2);
    int total = 2;
    for (const TextField& f : fields) {
        char* before = p;
        p = vr_addformfield(p, boundary.data(), kBoundaryLen, f.name.c_str(), f.value.data(),
                            static_cast<int>(f.value.size()), nullptr, &total, 0);
        FUZZ_CHECK(p - before ==
                   form_field_size(f.name.size(), static_cast<int64_t>(f.value.size()), nullptr));
    }
    char* before_file = p;
    p = vr_addformfield(p, boundary.data(), kBoundaryLen, "file", path.c_str(), room, mime_type,
                        &total, 1);
    if (room_delta < 0) {
        // A file larger than its room is refused, not cut short or written past the room.
        FUZZ_CHECK(p == nullptr);
        return 0;
    }
    FUZZ_CHECK(p != nullptr);
    FUZZ_CHECK(p - before_file ==
               form_field_size(4, static_cast<int64_t>(content.size()), mime_type));
    p = vr_memconcat(p, boundary.data(), kBoundaryLen);
    p = vr_memconcat(p, "--\r\n", 4);
    total += kBoundaryLen + 4;
    FUZZ_CHECK(p - area.get() == total);
    FUZZ_CHECK(total == reserved - room_delta);

    std::vector<FormPart> parts;
    std::string why;
    const std::string body(area.get(), static_cast<size_t>(total));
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
    const FormPart& file = parts.back();
    FUZZ_CHECK(file.name == "file");
    FUZZ_CHECK(file.has_type == typed);
    FUZZ_CHECK(file.content_type == mime);
    FUZZ_CHECK(file.value == content);
    return 0;
}
