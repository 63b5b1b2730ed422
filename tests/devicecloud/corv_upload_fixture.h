// Shared pieces of the form-upload tests: a loopback server, a private directory for the
// files to upload, and an independent writer of the expected multipart body.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "devicecloud/corv_upload.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"

struct form_field {
    std::string name;
    std::string value;
    const char* mimeType = nullptr;
};

// The body the object store must receive for these fields under this boundary.
inline std::string ExpectedFormBody(const std::string& boundary,
                                    const std::vector<form_field>& fields) {
    std::string body = "--";
    for (const form_field& f : fields) {
        body += boundary + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
        if (f.mimeType != nullptr)
            body += std::string("\r\nContent-Type: ") + f.mimeType;
        body += "\r\n\r\n" + f.value + "\r\n--";
    }
    return body + boundary + "--\r\n";
}

// The body length by the published formula, computed apart from the body itself.
inline size_t FormulaLength(const std::vector<form_field>& fields) {
    size_t length = 46;
    for (const form_field& f : fields) {
        length += 89 + f.name.size() + f.value.size();
        if (f.mimeType != nullptr)
            length += 16 + std::string(f.mimeType).size();
    }
    return length;
}

inline bool IsDrawnText(const std::string& text) {
    return text.size() == 16 &&
           text.find_first_not_of(
               "bcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") ==
               std::string::npos;
}

class CorvUploadTest : public ::testing::Test {
  protected:
    std::string WriteFile(const std::string& name, const std::string& content) {
        std::string path = dir_.file(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // The single request the server recorded.
    raw_http_request OnlyRequest() {
        EXPECT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(5)));
        std::vector<raw_http_request> all = server_.requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? raw_http_request{} : all[0];
    }
    static std::string BoundaryOf(const raw_http_request& request) {
        const std::string prefix = "multipart/form-data; boundary=";
        std::string type = request.header("Content-Type");
        EXPECT_EQ(type.rfind(prefix, 0), 0u) << type;
        return type.size() > prefix.size() ? type.substr(prefix.size()) : "";
    }

    temp_dir dir_;
    raw_http_server server_;
    CorvPutret ret_{};
};
