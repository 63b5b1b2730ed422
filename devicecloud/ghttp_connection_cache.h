// Kept-open connections of the ghttp client. Each thread keeps, per endpoint (scheme, host and
// port), one libcurl easy handle whose connection cache holds at most one connection, so that
// a backlog of uploads pays the TCP and TLS handshakes once instead of once per file. A handle
// is taken by one request at a time and only by the thread that owns it, so a connection is
// never used by two threads at once. A request gives its handle back only after an exchange
// that succeeded; after a failure the handle, and its connection with it, is closed.
#pragma once

#include <string>

#include "devicecloud/ghttp_request.h"

// This thread's kept handle for endpoint when it was made for ca_file; otherwise an empty one
// (its curl null) for the caller to make, and a kept one made for another CA file is closed.
ghttp_handle ghttp_take_handle(const std::string& endpoint, const std::string& ca_file);

// Keeps handle, with its open connection, for the next request of this thread to its endpoint.
void ghttp_give_back_handle(ghttp_handle handle);
