// SignedRequestServer: a loopback HTTP server for the device-request tests. It records every
// request it receives, recomputes the device signature from what actually arrived (OpenSSL
// HMAC-SHA1, independent of the code under test) and answers with a status and body the test
// chooses. Test-only; header-only so the device-cloud and pipeline tests can both use it.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ReceivedRequest {
    std::string method;
    std::string target;  // path and query, as sent
    std::string host;
    bool hasContentType = false;
    std::string contentType;
    bool hasContentLength = false;
    bool hasAuthorization = false;
    std::string authorization;
    std::string body;
};

// Standard padded base64 of HMAC-SHA1(key, data), computed with OpenSSL.
inline std::string ReferenceSignature(const std::string& key, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &digestLen);
    unsigned char text[64] = {};
    const int n = EVP_EncodeBlock(text, digest, static_cast<int>(digestLen));
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
}

// The string a device signs, rebuilt from a received request.
inline std::string ReferenceStringToSign(const ReceivedRequest& r) {
    std::string s = r.method + " " + r.target + "\nHost: " + r.host;
    if (r.hasContentType) {
        s += "\nContent-Type: " + r.contentType;
    }
    return s + "\n\n" + r.body;
}

class SignedRequestServer {
  public:
    SignedRequestServer() {
        server_.Get(".*", [this](const httplib::Request& q, httplib::Response& a) { Serve(q, a); });
        server_.Post(".*",
                     [this](const httplib::Request& q, httplib::Response& a) { Serve(q, a); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~SignedRequestServer() {
        Release();
        server_.stop();
        thread_.join();
    }
    SignedRequestServer(const SignedRequestServer&) = delete;
    SignedRequestServer& operator=(const SignedRequestServer&) = delete;

    int port() const { return port_; }
    std::string Url(const std::string& pathAndQuery) const {
        return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
    }

    void Reply(int status, std::string body) {
        std::lock_guard<std::mutex> lock(mu_);
        status_ = status;
        body_ = std::move(body);
    }
    // Every request waits (at most a few seconds) before it is answered, until Release().
    void Hold() {
        std::lock_guard<std::mutex> lock(mu_);
        held_ = true;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            held_ = false;
        }
        cv_.notify_all();
    }

    std::vector<ReceivedRequest> Received() {
        std::lock_guard<std::mutex> lock(mu_);
        return received_;
    }

    // Whether the request's Authorization is "VorlaCorvaneDevice " + accessKey + ":" + the
    // signature of what arrived under secretKey.
    static bool SignedBy(const ReceivedRequest& r, const std::string& accessKey,
                         const std::string& secretKey) {
        return r.hasAuthorization &&
               r.authorization == "VorlaCorvaneDevice " + accessKey + ":" +
                                      ReferenceSignature(secretKey, ReferenceStringToSign(r));
    }

  private:
    void Serve(const httplib::Request& q, httplib::Response& a) {
        ReceivedRequest r;
        r.method = q.method;
        r.target = q.target;
        r.host = q.get_header_value("Host");
        r.hasContentType = q.has_header("Content-Type");
        r.contentType = q.get_header_value("Content-Type");
        r.hasContentLength = q.has_header("Content-Length");
        r.hasAuthorization = q.has_header("Authorization");
        r.authorization = q.get_header_value("Authorization");
        r.body = q.body;
        std::unique_lock<std::mutex> lock(mu_);
        received_.push_back(std::move(r));
        cv_.wait_for(lock, std::chrono::seconds(5), [this] { return !held_; });
        a.status = status_;
        // set_content would add a type header; an empty body must stay truly empty.
        a.body = body_;
    }

    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;

    // State below is protected by mu_.
    std::mutex mu_;
    std::condition_variable cv_;
    int status_ = 200;
    std::string body_;
    bool held_ = false;
    std::vector<ReceivedRequest> received_;
};
