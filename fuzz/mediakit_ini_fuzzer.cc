// Fuzz target: the media kit's configuration file. Any text the operator (or a broken disk)
// leaves in the file is parsed; the store written back must read back as the same store.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/mediakit/config_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    mediakit::ConfigStore store;
    store.parse(text);
    const std::string written = store.dump();

    mediakit::ConfigStore reread;
    reread.parse(written);
    FUZZ_CHECK(reread.snapshot() == store.snapshot());
    // Writing is stable: the reread store writes the same file.
    FUZZ_CHECK(reread.dump() == written);
    return 0;
}
