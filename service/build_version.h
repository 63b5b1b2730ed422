// The daemon's version and build, as the build system stamped them: printed by --version,
// carried by the metrics file's build_info and by the Debian package. Constants; any thread.
#pragma once

// The release version, e.g. "1.0.0"; also the package's version.
extern const char kSegupVersion[];
// The source revision built (a short commit id, "-dirty" when the tree had changes, or
// "unknown" outside a checkout).
extern const char kSegupBuild[];
// Unix seconds of the source built (its last commit, or SOURCE_DATE_EPOCH); 0 when unknown.
extern const long long kSegupSourceEpoch;
