// FUZZ_CHECK: the fuzz targets' assertion. A broken property prints where and what, then
// aborts, which libFuzzer records as a crash with the input that caused it. Any thread.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                     \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)
