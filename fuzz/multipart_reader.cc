// Strict multipart/form-data reader for the form fuzzer (see multipart_reader.h).
#include "fuzz/multipart_reader.h"

#include <cctype>

namespace {

// Reads a multipart/form-data body back into its parts and stops at the first fault it finds.
// read_multipart moves one position through the body; at the top of each round it stands just past
// a delimiter, where either the closing mark or another part must follow. read_header fills the
// part from its header lines, and the value runs to the next delimiter. On failure, the parts read
// before the fault stay in the output.
constexpr char kDispositionPrefix[] = "form-data; name=\"";

bool same_ignoring_case(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        // tolower is undefined for negative values other than EOF, hence the casts for bytes above
        // 127.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

// compare clips at the end of text, so a remainder shorter than what is simply unequal. A pos past
// the end would throw, which the loop bound in read_multipart prevents.
bool starts_at(const std::string& text, size_t pos, const std::string& what) {
    return text.compare(pos, what.size(), what) == 0;
}

// One header line "Name: value" into part; false for a malformed or unknown line.
bool read_header(const std::string& line, form_part* part, std::string* why) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) {
        *why = "header line without ': '";
        return false;
    }
    const std::string name = line.substr(0, colon);
    const std::string value = line.substr(colon + 2);
    if (same_ignoring_case(name, "Content-Disposition")) {
        const std::string prefix(kDispositionPrefix);
        // The extra character is the closing quote. Without it, a value that is just the prefix
        // would pass, its opening quote taken for the closing one, and the length below would
        // wrap.
        if (value.size() < prefix.size() + 1 || value.compare(0, prefix.size(), prefix) != 0 ||
            value.back() != '"') {
            *why = "malformed Content-Disposition";
            return false;
        }
        // For form-data; name="file" the value has 22 characters, the prefix 17 and the closing
        // quote 1, which leaves the 4 of the name.
        part->name = value.substr(prefix.size(), value.size() - prefix.size() - 1);
        return true;
    }
    if (same_ignoring_case(name, "Content-Type")) {
        part->has_type = true;
        part->content_type = value;
        return true;
    }
    *why = "unexpected header " + name;
    return false;
}

}  // namespace

bool read_multipart(const std::string& body, const std::string& boundary,
                    std::vector<form_part>* parts, std::string* why) {
    parts->clear();
    const std::string delimiter = "--" + boundary;
    const std::string next_delimiter = "\r\n" + delimiter;
    if (!starts_at(body, 0, delimiter)) {
        *why = "body does not open with the delimiter";
        return false;
    }
    size_t pos = delimiter.size();
    // Each round consumes at least one delimiter, so the loop ends within body.size() rounds.
    while (pos <= body.size()) {
        if (starts_at(body, pos, "--\r\n")) {
            if (pos + 4 != body.size()) {
                *why = "bytes after the closing delimiter";
                return false;
            }
            return true;
        }
        if (!starts_at(body, pos, "\r\n")) {
            *why = "delimiter not followed by CRLF";
            return false;
        }
        pos += 2;
        const size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) {
            *why = "part head without a blank line";
            return false;
        }
        form_part part;
        bool has_disposition = false;
        size_t line_start = pos;
        while (line_start < head_end) {
            size_t line_end = body.find("\r\n", line_start);
            if (line_end == std::string::npos || line_end > head_end)
                line_end = head_end;
            const std::string line = body.substr(line_start, line_end - line_start);
            if (!read_header(line, &part, why))
                return false;
            has_disposition = has_disposition || line.rfind("Content-Disposition", 0) == 0;
            // After the last line this is head_end + 2, which ends the loop.
            line_start = line_end + 2;
        }
        if (!has_disposition) {
            *why = "part without Content-Disposition";
            return false;
        }
        pos = head_end + 4;
        // With an empty value the search hits at pos itself, because the CRLF before a delimiter
        // belongs to the delimiter, not to the value.
        const size_t value_end = body.find(next_delimiter, pos);
        if (value_end == std::string::npos) {
            *why = "part value without a following delimiter";
            return false;
        }
        part.value = body.substr(pos, value_end - pos);
        parts->push_back(std::move(part));
        pos = value_end + next_delimiter.size();
    }
    *why = "body ends without the closing delimiter";
    return false;
}
