#pragma once
// Time bounds of the C++ tests on a slow or busy machine: a bound only catches a hang, and
// stretches by PELLORAN_TEST_SLOWDOWN (tools/test.sh sets it from the number of CPUs; at least 1),
// as the process tests' bounds do (tests/kit/naskit.py, scaled()).
#include <stdlib.h>

#include <chrono>

inline double pelloranTestSlowdown() {
    const char* value = getenv("PELLORAN_TEST_SLOWDOWN");
    const double factor = value != nullptr ? strtod(value, nullptr) : 1.0;
    return factor >= 1.0 ? factor : 1.0;
}

// A bound of the test, stretched.
inline std::chrono::milliseconds pelloranScaled(std::chrono::milliseconds bound) {
    return std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(bound.count()) * pelloranTestSlowdown()));
}
