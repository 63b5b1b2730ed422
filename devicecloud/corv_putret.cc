// Release of the result record's response body.
#include "devicecloud/corv_putret.h"

#include <cstdlib>

void CorvFreePutret(CorvPutret* putret) {
    if (putret == nullptr || putret->body == nullptr)
        return;
    free(putret->body);  // allocated with malloc by getReqidAndResponse
    putret->body = nullptr;
}
