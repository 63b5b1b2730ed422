// Parser for a multipart/form-data request body: the boundary from the Content-Type value, then
// one named part after another. Called by the upload service; pure, safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace localcloud {

struct multipart_form {
    std::map<std::string, std::string> fields;  // part name -> its bytes, exactly as sent
    std::string error;                          // set when the body could not be read
};

// The boundary parameter of a "multipart/form-data; boundary=..." value (quotes allowed), or
// nothing when the type is another or the boundary is missing, empty or longer than 70.
std::optional<std::string> multipart_boundary(const std::string& content_type);

// Splits `body` into its parts. A part needs a Content-Disposition of form-data with a name;
// a name given twice, a missing closing delimiter or a part without its blank line is an error.
multipart_form parse_multipart_form(const std::string& body, const std::string& boundary);

}  // namespace localcloud
