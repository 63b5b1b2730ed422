// Random characters for the upload's boundary and request id. Each call reseeds the
// process-wide generator with the current second, so draws within one second repeat; only
// the upload cycle's thread draws from it.
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "devicecloud/corv_upload.h"

namespace {
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
}

int get_fix_random_str(char* buf, int len, int n) {
    if (buf == nullptr || len <= 0)
        return 0;
    int count = n < 0 ? 0 : (n < len - 1 ? n : len - 1);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    for (int i = 0; i < count; ++i) {
        // Index 1 + floor(61 r / 2^31): entry 0 ("a") is never drawn.
        int64_t r = std::rand();
        buf[i] = kAlphabet[1 + ((61 * r) >> 31)];
    }
    buf[count] = '\0';
    return count;
}
