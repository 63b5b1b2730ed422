// Reads the kernel's TCP socket tables for the tests (see loopback_connections.h).
#include "tests/support/loopback_connections.h"

#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kEstablished = "01";  // the state column's TCP_ESTABLISHED

// Lines look like "  0: 0100007F:1F90 0100007F:C350 01 ...": local address:port in hex,
// remote address:port, state.
size_t count_in(const char* table, int port) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    size_t n = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state))
            continue;
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos || state != kEstablished)
            continue;
        if (std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            ++n;
    }
    return n;
}

}  // namespace

size_t established_connections_to(int port) {
    return count_in("/proc/net/tcp", port) + count_in("/proc/net/tcp6", port);
}
