// The device SDK's clock functions: real-time nanoseconds and milliseconds since the Unix
// epoch, and the monotonic clock's resolution. The readers are safe from any thread;
// CorvInitTime overwrites the process-wide tmResolution and belongs to start-up.
#include <time.h>

#include "devicecloud/corv_security.h"

struct timespec tmResolution = {0, 0};

int64_t CorvGetCurrentNanosecond() {
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + static_cast<int64_t>(now.tv_nsec);
}

int64_t CorvGetCurrentMillisecond() {
    return CorvGetCurrentNanosecond() / 1000000;
}

int CorvInitTime() {
    clock_getres(CLOCK_MONOTONIC, &tmResolution);
    return 0;
}
