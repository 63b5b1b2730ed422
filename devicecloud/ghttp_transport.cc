// Storage of the ghttp client's process-wide transport settings. Written at start-up before
// any request exists, read by any thread preparing a request.
#include "devicecloud/ghttp_transport.h"

#include "common/annotated_mutex.h"

namespace {

annotated_mutex g_ca_mutex;
std::string g_ca_file GUARDED_BY(g_ca_mutex);  // tests change it between requests

}  // namespace

void ghttp_set_ca_file(const std::string& path) {
    const annotated_lock lock(g_ca_mutex);
    g_ca_file = path;
}

std::string ghttp_ca_file() {
    const annotated_lock lock(g_ca_mutex);
    return g_ca_file;
}
