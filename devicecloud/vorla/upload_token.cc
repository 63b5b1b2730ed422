// The service's upload token: the storage SDK's token for the configured bucket, storage type 1,
// valid for one hour. Called by the upload cycle's timer task once per segment file.
#include "devicecloud/vorla/upload_token.h"

#include "devicecloud/vorla/auth_mac.h"
#include "devicecloud/vorla/global.h"
#include "devicecloud/vorla/rs.h"
#include "settings/settings.h"

char* get_upload_token(const std::string& accessKey, const std::string& secretKey) {
    Vorla_Global_Init(-1);
    const Vorla_Mac mac{accessKey.c_str(), secretKey.c_str()};
    Vorla_RS_PutPolicy policy{};
    // The bucket alone, with no object key bound in, so one token allows any key in it.
    policy.scope = g_bucket.c_str();
    policy.fileType = 1;
    return Vorla_RS_PutPolicy_Token(&policy, &mac);
}
