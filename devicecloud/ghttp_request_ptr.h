// ghttp_request_ptr: a ghttp request that is destroyed when its holder goes out of scope.
#pragma once

#include "common/c_handle.h"
#include "devicecloud/ghttp.h"

using ghttp_request_ptr = c_handle<ghttp_request, ghttp_request_destroy>;
