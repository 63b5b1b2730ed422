// multipart/form-data parsing: delimiter lines, part headers, and the name parameter.
#include "tools/localcloud/multipart_form.h"

#include <algorithm>
#include <cctype>

namespace localcloud {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text) {
    // Text of blanks alone ends here, so the second search below is sure to find a character.
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

// Reads parameter `name` out of a header value of the form "word; a=b; c=\"d\"".
std::optional<std::string> header_parameter(const std::string& value, const std::string& name) {
    // The word before the first semicolon is skipped. For `form-data; name="k"` the first round
    // reads the key "name" and the value "k" without its quotes.
    size_t pos = value.find(';');
    while (pos != std::string::npos) {
        size_t start = pos + 1;
        size_t eq = value.find('=', start);
        if (eq == std::string::npos)
            return std::nullopt;
        // The key is lowered but `name` is not, so callers must pass it in lower case.
        std::string key = lower(trim(value.substr(start, eq - start)));
        size_t vstart = eq + 1;
        while (vstart < value.size() && value[vstart] == ' ')
            ++vstart;
        std::string param;
        size_t next;
        if (vstart < value.size() && value[vstart] == '"') {
            size_t close = value.find('"', vstart + 1);
            if (close == std::string::npos)
                return std::nullopt;
            param = value.substr(vstart + 1, close - vstart - 1);
            // The search for the next parameter starts at the closing quote, so a semicolon inside
            // a quoted value does not split it: `name="a;b"` gives a;b.
            next = value.find(';', close);
        } else {
            next = value.find(';', vstart);
            param = trim(value.substr(
                vstart, next == std::string::npos ? std::string::npos : next - vstart));
        }
        // The first parameter of that name wins; later ones are not looked at.
        if (key == name)
            return param;
        pos = next;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(const std::string& content_type) {
    // Without a semicolon find gives npos, and substr then takes the whole value as the type.
    std::string type = lower(trim(content_type.substr(0, content_type.find(';'))));
    if (type != "multipart/form-data")
        return std::nullopt;
    std::optional<std::string> boundary = header_parameter(content_type, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 70)
        return std::nullopt;
    return boundary;
}

multipart_form parse_multipart_form(const std::string& body, const std::string& boundary) {
    multipart_form form;
    const std::string delimiter = "--" + boundary;
    // The CRLF before a delimiter belongs to the delimiter. Including it in the search keeps it
    // out of the part's bytes, while line breaks within the content are preserved.
    const std::string next_delimiter = "\r\n" + delimiter;
    // A preamble before the first delimiter is allowed and ignored.
    size_t pos;
    // A delimiter at the very start of the body has no CRLF before it, so it is tested separately.
    if (body.compare(0, delimiter.size(), delimiter) == 0) {
        pos = delimiter.size();
    } else {
        size_t first = body.find(next_delimiter);
        if (first == std::string::npos) {
            form.error = "no boundary delimiter in the body";
            return form;
        }
        pos = first + next_delimiter.size();
    }
    for (;;) {
        // At the top of each round `pos` is just behind a delimiter: "--" there ends the form, and
        // CRLF opens another part. If the body ends here, both comparisons fail and the form gets
        // an error.
        if (body.compare(pos, 2, "--") == 0)
            return form;  // closing delimiter
        if (body.compare(pos, 2, "\r\n") != 0) {
            form.error = "delimiter line not followed by CRLF";
            return form;
        }
        pos += 2;
        // A part with no header lines has its blank line right here. Without this test the search
        // below could find a later blank line and take content for headers.
        if (body.compare(pos, 2, "\r\n") == 0) {
            form.error = "part without a form-data name";
            return form;
        }
        size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) {
            form.error = "part headers not ended by a blank line";
            return form;
        }
        std::optional<std::string> name;
        bool is_form_data = false;
        size_t line_start = pos;
        // head_end is where the last header line's own CRLF begins. Going up to two bytes past it
        // includes that line, and the search for its end is sure to succeed.
        while (line_start < head_end + 2) {
            size_t line_end = body.find("\r\n", line_start);
            std::string line = body.substr(line_start, line_end - line_start);
            line_start = line_end + 2;
            size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            // Other part headers, such as Content-Type, are skipped and leave no trace in the
            // form.
            if (lower(trim(line.substr(0, colon))) != "content-disposition")
                continue;
            std::string value = line.substr(colon + 1);
            is_form_data = lower(trim(value.substr(0, value.find(';')))) == "form-data";
            name = header_parameter(value, "name");
        }
        if (!is_form_data || !name || name->empty()) {
            form.error = "part without a form-data name";
            return form;
        }
        size_t content_start = head_end + 4;
        // An empty part has its delimiter directly at content_start and yields an empty field, not
        // an error.
        size_t content_end = body.find(next_delimiter, content_start);
        if (content_end == std::string::npos) {
            form.error = "part \"" + *name + "\" is not closed by a delimiter";
            return form;
        }
        // emplace does not overwrite, so the first value stays when a name repeats. Fields read
        // before an error remain in the form, so callers must look at `error` before using them.
        if (!form.fields.emplace(*name, body.substr(content_start, content_end - content_start))
                 .second) {
            form.error = "field \"" + *name + "\" given twice";
            return form;
        }
        pos = content_end + next_delimiter.size();
    }
}

}  // namespace localcloud
