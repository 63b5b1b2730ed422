// Placeholder refresh until the registry lands.
#include "registry/device_refresh.h"

void update_deviceinfo() {}
