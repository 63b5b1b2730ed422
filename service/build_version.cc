// The version and build stamped by the build system (see the top CMakeLists.txt); only this
// file is rebuilt when they change.
#include "service/build_version.h"

#ifndef SEGUP_VERSION
#define SEGUP_VERSION "0.0.0"
#endif
#ifndef SEGUP_BUILD
#define SEGUP_BUILD "unknown"
#endif

#ifndef SEGUP_SOURCE_EPOCH
#define SEGUP_SOURCE_EPOCH 0
#endif

const char kSegupVersion[] = SEGUP_VERSION;
const char kSegupBuild[] = SEGUP_BUILD;
const long long kSegupSourceEpoch = SEGUP_SOURCE_EPOCH;
