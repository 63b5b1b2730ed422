// The service's upload token: the storage SDK's token for the configured bucket, storage type 1,
// valid for one hour. Called by the upload cycle's transfers once per segment file.
#include "devicecloud/vorla/upload_token.h"

#include <chrono>

#include "devicecloud/vorla/auth_mac.h"
#include "devicecloud/vorla/global.h"
#include "devicecloud/vorla/rs.h"

char* get_upload_token(const std::string& bucket, const std::string& accessKey,
                       const std::string& secretKey, int64_t clock_correction_s) {
    Vorla_Global_Init(-1);
    const Vorla_Mac mac{accessKey.c_str(), secretKey.c_str()};
    Vorla_RS_PutPolicy policy{};
    // The bucket alone, with no object key bound in, so one token allows any key in it.
    policy.scope = bucket.c_str();
    policy.fileType = 1;
    if (clock_correction_s == 0) {
        return Vorla_RS_PutPolicy_Token(&policy, &mac);
    }
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return Vorla_RS_PutPolicy_Token_At(&policy, &mac, now + clock_correction_s);
}
