// Random characters for the upload's boundary and request id, drawn from the system's
// cryptographic generator: no content of a file can foresee the boundary that will frame it.
// Safe from any thread; nothing is kept between calls.
#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include "devicecloud/corv_upload.h"

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Characters are drawn from the 61 entries after "a". Bytes below 4 x 61 map onto them evenly;
// larger ones are drawn again, so no character is likelier than another.
constexpr int kDrawn = 61;
constexpr unsigned kEvenBelow = 4 * kDrawn;

// Fills buf with random bytes; false when the generator fails.
bool random_bytes(unsigned char* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = getrandom(buf + got, len - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int get_fix_random_str(char* buf, int len, int n) {
    if (buf == nullptr || len <= 0)
        return 0;
    const int count = n < 0 ? 0 : (n < len - 1 ? n : len - 1);
    unsigned char pool[64];
    size_t used = sizeof pool;
    int written = 0;
    while (written < count) {
        if (used == sizeof pool) {
            if (!random_bytes(pool, sizeof pool))
                break;  // a short count tells the caller
            used = 0;
        }
        const unsigned byte = pool[used++];
        if (byte < kEvenBelow)
            buf[written++] = kAlphabet[1 + byte % kDrawn];
    }
    buf[written] = '\0';
    return written;
}
