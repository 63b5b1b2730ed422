// Test-only helpers for the upload-token tests: a base64url decoder and an HMAC-SHA1 built here
// from the plain SHA-1 digest, so the tests check the SDK against code it does not share.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace token_checks {

// Decodes padded base64url; returns false on any character outside the alphabet or bad length.
inline bool DecodeUrlSafe(const std::string& text, std::string* out) {
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    if (text.size() % 4 != 0) {
        return false;
    }
    out->clear();
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t group = 0;
        int pad = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char ch = text[i + j];
            uint32_t value = 0;
            if (ch == '=' && i + 4 == text.size() && j >= 2) {
                ++pad;
            } else {
                const size_t pos = kAlphabet.find(ch);
                if (pos == std::string::npos || pad != 0) {
                    return false;
                }
                value = static_cast<uint32_t>(pos);
            }
            group = (group << 6) | value;
        }
        out->push_back(static_cast<char>(group >> 16));
        if (pad < 2) {
            out->push_back(static_cast<char>((group >> 8) & 0xff));
        }
        if (pad < 1) {
            out->push_back(static_cast<char>(group & 0xff));
        }
    }
    return true;
}

inline std::string Sha1(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

// HMAC-SHA1 (RFC 2104) over SHA-1 with a 64-byte block.
inline std::string HmacSha1(std::string key, const std::string& data) {
    if (key.size() > 64) {
        key = Sha1(key);
    }
    key.resize(64, '\0');
    std::string inner(64, '\0'), outer(64, '\0');
    for (size_t i = 0; i < 64; ++i) {
        inner[i] = static_cast<char>(key[i] ^ 0x36);
        outer[i] = static_cast<char>(key[i] ^ 0x5c);
    }
    return Sha1(outer + Sha1(inner + data));
}

inline std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Splits on ":"; the token of an access key without ":" has exactly three parts.
inline std::vector<std::string> Split(const std::string& token) {
    std::vector<std::string> parts(1);
    for (char ch : token) {
        if (ch == ':') {
            parts.emplace_back();
        } else {
            parts.back() += ch;
        }
    }
    return parts;
}

}  // namespace token_checks
