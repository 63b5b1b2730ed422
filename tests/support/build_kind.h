// What kind of build the tests run in, for the few checks whose bounds depend on it: sanitizer
// builds run several times slower and hold more memory, and a cross build's daemon runs under
// an emulator. Header-only constants.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// The tests start the daemon through an emulator (the arm64 stage).
constexpr bool kEmulated = sizeof(SEGUP_TEST_EMULATOR) > 1;
