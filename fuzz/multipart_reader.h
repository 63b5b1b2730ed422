// A strict reader of multipart/form-data bodies, written apart from every other multipart
// code in the tree so that the form builder's output is checked by an independent party.
// Used by the form fuzzer only. Pure function, safe from any thread.
#pragma once

#include <string>
#include <vector>

struct form_part {
    std::string name;          // from Content-Disposition: form-data; name="..."
    bool has_type = false;     // a Content-Type line was present
    std::string content_type;  // its value
    std::string value;         // the bytes between the part's blank line and the next delimiter
};

// Splits body at "--" boundary delimiters into parts. True only when the body is exactly
// delimiter, parts each ending in CRLF before the next delimiter, and the closing delimiter
// followed by "--" CRLF with nothing after it; *why names the first fault otherwise.
bool read_multipart(const std::string& body, const std::string& boundary,
                    std::vector<form_part>* parts, std::string* why);
