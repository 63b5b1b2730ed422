// A kept handle is not reset between requests: each request sets what can differ from the
// last one. Against a real keep-alive server (cpp-httplib on loopback) that records every
// request it reads: a row of requests of every kind sent one after another on one kept
// connection must reach the server exactly as each one does on a fresh handle of its own, so
// nothing of one request (method, body, header, upload settings) leaks into the next.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devicecloud/ghttp.h"
#include "devicecloud/ghttp_request_ptr.h"
#include "tests/support/httplib_serving.h"
#include "tests/support/poll_until.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::milliseconds;

// What the server read of one request; the client port apart, so that the rest compares.
struct seen_request {
    std::string method;
    std::string target;
    std::multimap<std::string, std::string> headers;
    std::string body;
    int port = 0;

    bool operator==(const seen_request& other) const {
        return method == other.method && target == other.target && headers == other.headers &&
               body == other.body;
    }
};

std::ostream& operator<<(std::ostream& out, const seen_request& seen) {
    out << seen.method << " " << seen.target << " [";
    for (const auto& header : seen.headers)
        out << header.first << ": " << header.second << "; ";
    return out << "] body " << seen.body.size() << " bytes";
}

class recording_server {
  public:
    recording_server() {
        auto answer = [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok", "text/plain");
        };
        server_.Get(".*", answer);  // HEAD too
        server_.Post(".*", answer);
        server_.Options(".*", answer);
        server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            seen_request seen;
            seen.method = req.method;
            seen.target = req.target;
            for (const auto& header : req.headers) {
                // Added by the server itself: the connection's addresses.
                if (header.first.rfind("REMOTE_", 0) != 0 && header.first.rfind("LOCAL_", 0) != 0)
                    seen.headers.insert(header);
            }
            seen.body = req.body;
            seen.port = req.remote_port;
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(seen);
        });
        server_.set_keep_alive_timeout(1);
        server_.set_keep_alive_max_count(1000);  // the whole row on one connection
        serving_.emplace(server_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(serving_->port()) + path;
    }
    // Everything read so far, and forgets it. The logger runs after the answer is written, so
    // this waits (bounded) until count requests are in.
    std::vector<seen_request> take(size_t count) {
        poll_until(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                return seen_.size() >= count;
            },
            std::chrono::seconds(5), milliseconds(2));
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<seen_request> out;
        out.swap(seen_);
        return out;
    }

  private:
    httplib::Server server_;
    std::optional<httplib_serving> serving_;  // started once the routes are set
    std::mutex mutex_;
    std::vector<seen_request> seen_;
};

// One request of the row: how it is set up.
struct request_case {
    const char* name;
    const char* path;
    ghttp_type type;
    enum Body { kNone, kMemory, kThreePieces, kFile, kEmpty } body;
    const char* content_type;  // null: none set by the caller
};

const request_case kRow[] = {
    {"upload from a file", "/upload", ghttp_type_post, request_case::kFile,
     "application/octet-stream"},
    {"plain GET", "/get?a=1", ghttp_type_get, request_case::kNone, nullptr},
    {"HEAD", "/head", ghttp_type_head, request_case::kNone, nullptr},
    {"OPTIONS", "/options", ghttp_type_options, request_case::kNone, nullptr},
    {"signed JSON in memory", "/v1/report", ghttp_type_post, request_case::kMemory,
     "application/json"},
    {"three pieces in memory", "/pieces", ghttp_type_post, request_case::kThreePieces, nullptr},
    {"empty POST", "/empty", ghttp_type_post, request_case::kEmpty, nullptr},
    {"GET after all of them", "/get-again", ghttp_type_get, request_case::kNone, nullptr},
};

// Sends one case; true when the exchange completed.
bool send_case(const recording_server& server, const request_case& c, const std::string& file) {
    static const char kJson[] = "{\"segments\":[1,2,3]}";
    ghttp_request_ptr req(ghttp_request_new());
    if (!req || ghttp_set_uri(req.get(), server.url(c.path).c_str()) != 0)
        return false;
    ghttp_set_type(req.get(), c.type);
    if (c.content_type != nullptr)
        ghttp_set_header(req.get(), "Content-Type", c.content_type);
    int fd = -1;
    switch (c.body) {
        case request_case::kNone:
            break;
        case request_case::kMemory:
            ghttp_set_body(req.get(), kJson, static_cast<int>(sizeof kJson - 1));
            break;
        case request_case::kThreePieces:
            ghttp_set_body3(req.get(), "one,", 4, "two,", 4, "three", 5);
            break;
        case request_case::kEmpty:
            // Stated by the caller: without it the body's end would be the connection's end.
            ghttp_set_header(req.get(), "Content-Length", "0");
            ghttp_set_body(req.get(), nullptr, 0);
            break;
        case request_case::kFile:
            fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return false;
            ghttp_set_body_file3(req.get(), "--b\r\n", 5, fd, 100000, "\r\n--b--\r\n", 9);
            break;
    }
    bool done = ghttp_prepare(req.get()) == 0 && ghttp_process(req.get()) == ghttp_done;
    if (fd >= 0)
        close(fd);
    return done;
}

TEST(GhttpKeptHandle, EachRequestOnAKeptConnectionGoesOutAsOnAFreshOne) {
    recording_server server;
    temp_dir dir;
    const std::string file = dir.file("body");
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::string bytes(100000, 'f');
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    const size_t n = sizeof kRow / sizeof kRow[0];

    // Each case alone on a thread of its own: a fresh handle.
    std::vector<seen_request> fresh;
    for (const request_case& c : kRow) {
        bool done = false;
        std::thread alone([&] { done = send_case(server, c, file); });
        alone.join();
        ASSERT_TRUE(done) << c.name;
        std::vector<seen_request> seen = server.take(1);
        ASSERT_EQ(seen.size(), 1u) << c.name;
        fresh.push_back(seen[0]);
    }

    // The whole row on this thread, twice over, so that every case also follows every other.
    for (int round = 0; round < 2; ++round) {
        for (const request_case& c : kRow)
            ASSERT_TRUE(send_case(server, c, file)) << c.name;
    }
    std::vector<seen_request> kept = server.take(2 * n);
    ASSERT_EQ(kept.size(), 2 * n);
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i], fresh[i % n]) << kRow[i % n].name;
        EXPECT_EQ(kept[i].port, kept[0].port) << kRow[i % n].name << ": not on the kept connection";
    }
}

}  // namespace
