// The fuzz targets' assertion: a property that does not hold aborts, which
// the fuzzer reports with the input that broke it (the replay tests too).
#pragma once

#include <cstdio>
#include <cstdlib>

inline void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}
