// ghttp_request_ptr: a ghttp request that is destroyed when its holder goes out of scope.
#pragma once

#include <memory>

#include "devicecloud/ghttp.h"

struct GhttpRequestDeleter {
    void operator()(ghttp_request* req) const { ghttp_request_destroy(req); }
};
using ghttp_request_ptr = std::unique_ptr<ghttp_request, GhttpRequestDeleter>;
