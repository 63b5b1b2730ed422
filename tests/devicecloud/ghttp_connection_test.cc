// The ghttp client's kept-open connections, against a real keep-alive server
// (cpp-httplib on loopback), which tells each request's client port: requests of one thread to
// one endpoint share a connection, a failed exchange closes its connection, two threads never
// share one. (The uploads' send cap is upload_rate_limit_test.cc's.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "devicecloud/ghttp.h"
#include "devicecloud/ghttp_request_ptr.h"
#include "tests/support/httplib_serving.h"
#include "tests/support/temp_dir.h"

namespace {

class keep_alive_server {
  public:
    keep_alive_server() {
        server_.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::to_string(req.remote_port), "text/plain");
        });
        server_.Post("/sink", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::to_string(req.body.size()), "text/plain");
        });
        // Long enough for a test's requests in a row, short enough that stop() need not wait
        // on the client's idle connection for long.
        server_.set_keep_alive_timeout(1);
        serving_.emplace(server_);
    }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(serving_->port()) + path;
    }

  private:
    httplib::Server server_;
    std::optional<httplib_serving> serving_;  // started once the routes are set
};

// The client port the server saw for a GET of /port, or "" when the exchange failed.
std::string client_port(const keep_alive_server& server, const std::string& host = "127.0.0.1") {
    ghttp_request_ptr req(ghttp_request_new());
    if (!req || ghttp_set_uri(req.get(), server.url("/port", host).c_str()) != 0 ||
        ghttp_prepare(req.get()) != 0 || ghttp_process(req.get()) != ghttp_done ||
        ghttp_get_body(req.get()) == nullptr) {
        return "";
    }
    return std::string(ghttp_get_body(req.get()), ghttp_get_body_len(req.get()));
}

// POSTs the first `announced` bytes of the file at path to /sink; the ghttp_process result.
ghttp_status post_file(const keep_alive_server& server, const std::string& path,
                       long long announced) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    ghttp_request_ptr req(ghttp_request_new());
    ghttp_set_uri(req.get(), server.url("/sink").c_str());
    ghttp_set_type(req.get(), ghttp_type_post);
    ghttp_set_body_file3(req.get(), "head", 4, fd, announced, "tail", 4);
    ghttp_status status = ghttp_prepare(req.get()) == 0 ? ghttp_process(req.get()) : ghttp_error;
    close(fd);
    return status;
}

std::string write_file(const temp_dir& dir, size_t size) {
    std::string path = dir.file("body");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::string bytes(size, 'b');
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

TEST(GhttpConnection, OneThreadKeepsOneConnectionUntilAnExchangeFails) {
    keep_alive_server server;
    temp_dir dir;
    const std::string path = write_file(dir, 1000);
    const std::string first = client_port(server);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(client_port(server), first);
    ASSERT_EQ(post_file(server, path, 1000), ghttp_done);
    EXPECT_EQ(client_port(server), first);

    // The file is shorter than announced: the exchange is abandoned half-way.
    ASSERT_EQ(post_file(server, path, 2000), ghttp_error);
    const std::string after_failure = client_port(server);
    ASSERT_FALSE(after_failure.empty());
    EXPECT_NE(after_failure, first);
    EXPECT_EQ(client_port(server), after_failure);
}

// A name goes through the client's own look-up (/etc/hosts here, no name server) and its
// connection is kept like any other.
TEST(GhttpConnection, NamedHostIsLookedUpAndItsConnectionKept) {
    keep_alive_server server;
    const std::string first = client_port(server, "localhost");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(client_port(server, "localhost"), first);
}

TEST(GhttpConnection, TwoThreadsNeverShareAConnection) {
    keep_alive_server server;
    const std::string main_port = client_port(server);
    std::string other_port;
    std::thread other([&] { other_port = client_port(server); });
    other.join();
    ASSERT_FALSE(main_port.empty());
    ASSERT_FALSE(other_port.empty());
    EXPECT_NE(main_port, other_port);
    EXPECT_EQ(client_port(server), main_port);
}

}  // namespace
