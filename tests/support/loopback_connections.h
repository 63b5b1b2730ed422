// Counts the established TCP connections to a loopback port, from the kernel's socket tables
// (/proc/net/tcp and tcp6): a test sees that the daemon's exchange with a server it started is
// under way without the server having to say so. Any thread.
#pragma once

#include <cstddef>

// Established connections whose local end is `port` (the server's side of each).
size_t established_connections_to(int port);
