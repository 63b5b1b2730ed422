// The start-up signal state; run_daemon calls both functions on the main thread.
#include "service/startup_signals.h"

#include <pthread.h>
#include <signal.h>

namespace {

sigset_t startup_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void hold_startup_signals() {
    signal(SIGPIPE, SIG_IGN);
    const sigset_t set = startup_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void release_startup_signals() {
    const sigset_t set = startup_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}
