// Sorting failures into the service's and one request's. Pure; any thread.
#include "devicecloud/failure_scope.h"

#include "devicecloud/corv_security.h"
#include "devicecloud/corv_upload.h"

namespace {

bool is_client_error_of_one(int status) {
    return status >= 400 && status < 500 && status != 401 && status != 403 && status != 429;
}

}  // namespace

failure_scope upload_failure_scope(int ret, int status) {
    // These two results decide alone; status is not consulted for them.
    if (ret == kCorvUploadNoSize || ret == kCorvUploadReadFailed) {
        return failure_scope::one_item;
    }
    // A refusal with 413 stays with the one file, while 403 or 503 falls through to service.
    if (ret == kCorvUploadRefused && is_client_error_of_one(status)) {
        return failure_scope::one_item;
    }
    return failure_scope::service;
}

failure_scope report_failure_scope(int32_t ret) {
    if (ret > 0) {
        // For example, 403 and 404 give one_item, while 302, 429 and 503 give service.
        return ret >= 400 && ret < 500 && ret != 429 ? failure_scope::one_item
                                                     : failure_scope::service;
    }
    if (ret == kCorvTokenTooLong || ret == kCorvHmacFailed) {
        return failure_scope::one_item;
    }
    // Zero and the remaining negative codes end here too.
    return failure_scope::service;
}
