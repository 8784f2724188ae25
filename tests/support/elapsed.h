// Milliseconds since a point on the steady clock, for tests that bound how long a
// call took.
#pragma once

#include <chrono>

namespace testsupport {

inline double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace testsupport
