// Monotonic counter from CLOCK_MONOTONIC, in nanoseconds.
#include <time.h>

#include <atomic>

#include "platform/clock.h"

namespace platform {
namespace {
// Null means the real clock; QueryCounter and QueryFrequency each load it once per call, so the
// pointer tested is the one used.
std::atomic<ClockSource*> g_source{nullptr};
}

int64_t QueryCounter() {
    if (ClockSource* source = g_source.load()) return source->Counter();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying so a 32-bit time_t cannot overflow; 3 s and 5 ns give 3000000005.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t QueryFrequency() {
    if (ClockSource* source = g_source.load()) return source->Frequency();
    // Must match the nanosecond scale QueryCounter returns.
    return 1000000000;
}

void SetClockSourceForTest(ClockSource* source) { g_source.store(source); }

}  // namespace platform
