// The user-configuration request is the device-token GET of the simple request family.
#include "devicecloud/corv_user_config.h"

#include "devicecloud/corv_security.h"

int CorvGetUserConfig(const char* url, char* resp, int respCap, int* respLen, const char* token,
                      int tokenLen) {
    return CorvSimpleHttpGetWithToken(url, resp, respCap, respLen, token, tokenLen);
}
