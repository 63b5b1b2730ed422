// Fuzz target: the simple device request's copy of the response into the caller's buffer.
// Responses of random status, size and framing (length, close, chunks of random size) come
// from a loopback responder in this process; the caller's buffer is an area of exactly its
// stated capacity, so AddressSanitizer reports any byte written past it. A 2xx answer must
// give the full length and a NUL-ended copy cut to the capacity; any other status must leave
// buffer and length untouched.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/c_handle.h"
#include "devicecloud/corv_security.h"
#include "devicecloud/ghttp_test_seam.h"
#include "devicecloud/simple_request.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/loopback_responder.h"

namespace {

constexpr size_t kMaxBody = 256 * 1024;
constexpr int kStatuses[] = {200, 201, 250, 299, 300, 404, 500};

loopback_responder* g_responder = nullptr;

// How the reply marks the end of its body.
enum class body_framing { kLength, kClose, kChunked };

std::string reply_text(int status, const std::string& body, body_framing framing, size_t chunk) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
    if (framing == body_framing::kLength)
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (framing == body_framing::kChunked)
        head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n\r\n";
    if (framing != body_framing::kChunked)
        return head + body;
    char size_line[32];
    for (size_t at = 0; at < body.size(); at += chunk) {
        const size_t n = std::min(chunk, body.size() - at);
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        head += size_line;
        head.append(body, at, n);
        head += "\r\n";
    }
    return head + "0\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The requests print their error lines on stdout; the fuzzer reports on stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    static loopback_responder responder;
    if (!responder.ok())
        std::abort();
    g_responder = &responder;
    ghttp_set_default_timeout_for_test(3000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int status = kStatuses[in.ConsumeIntegralInRange<size_t>(0, std::size(kStatuses) - 1)];
    const body_framing framing = static_cast<body_framing>(in.ConsumeIntegralInRange<int>(0, 2));
    const size_t chunk = in.ConsumeIntegralInRange<size_t>(1, 70000);
    const bool post = in.ConsumeBool();
    const size_t body_size = in.ConsumeIntegralInRange<size_t>(0, kMaxBody);
    // The capacity is either near the body's size, where off-by-one faults live, or anywhere.
    int capacity = 0;
    if (in.ConsumeBool()) {
        capacity = std::max(0, static_cast<int>(body_size) + in.ConsumeIntegralInRange<int>(-2, 2));
    } else {
        capacity = in.ConsumeIntegralInRange<int>(0, 70000);
    }
    const bool no_buffer = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const bool no_length = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    std::string body = in.ConsumeRemainingBytesAsString();
    body.resize(body_size, 'x');
    g_responder->set_reply(reply_text(status, body, framing, chunk));

    c_handle<char, std::free> resp(
        no_buffer ? nullptr : static_cast<char*>(std::malloc(static_cast<size_t>(capacity))));
    if (resp && capacity > 0)
        std::memset(resp.get(), '#', static_cast<size_t>(capacity));
    int resp_len = -5;
    const std::string url = "http://127.0.0.1:" + std::to_string(g_responder->port()) + "/probe";
    int* len_ptr = no_length ? nullptr : &resp_len;
    const int ret =
        post ? CorvSimpleHttpPost(url.c_str(), resp.get(), capacity, len_ptr, "a=1", 3, nullptr)
             : CorvSimpleHttpGet(url.c_str(), resp.get(), capacity, len_ptr);

    if (status < 200 || status > 299) {
        FUZZ_CHECK(ret == status);
        FUZZ_CHECK(resp_len == -5);
        for (int i = 0; resp && i < capacity; ++i)
            FUZZ_CHECK(resp.get()[i] == '#');
        return 0;
    }
    FUZZ_CHECK(ret == kCorvOk);
    if (!no_length)
        FUZZ_CHECK(resp_len == static_cast<int>(body.size()));
    if (resp && capacity >= 1) {
        const size_t copied = std::min(body.size(), static_cast<size_t>(capacity - 1));
        FUZZ_CHECK(std::memcmp(resp.get(), body.data(), copied) == 0);
        FUZZ_CHECK(resp.get()[copied] == '\0');
    }
    return 0;
}
