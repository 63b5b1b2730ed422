// Placeholder until the HTTP client lands.
#include "devicecloud/ghttp.h"
