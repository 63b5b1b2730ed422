// Placeholder until the upload token lands.
#include "devicecloud/vorla/upload_token.h"
