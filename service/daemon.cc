// Placeholder start-up sequence until the runtime lands.
#include "service/daemon.h"

int run_daemon() { return 0; }
