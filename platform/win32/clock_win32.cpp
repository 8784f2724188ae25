// Monotonic counter from QueryPerformanceCounter, at QueryPerformanceFrequency ticks
// per second.
#include <windows.h>

#include <atomic>

#include "platform/clock.h"

namespace platform {
namespace {
// Null means the real performance counter. Atomic, because a test may swap the source while
// another thread reads the clock; the object stays the caller's and is not deleted here.
std::atomic<ClockSource*> g_source{nullptr};
}

// One load serves both the null test and the call.
int64_t QueryCounter() {
    if (ClockSource* source = g_source.load()) return source->Counter();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

int64_t QueryFrequency() {
    if (ClockSource* source = g_source.load()) return source->Frequency();
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

void SetClockSourceForTest(ClockSource* source) { g_source.store(source); }

}  // namespace platform
