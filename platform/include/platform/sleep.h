// Blocking wait of the calling thread: the platform service behind Sleep.
// Internal to the libraries: not installed. SleepMs is exported for telvaro's waits;
// the seam is not, and tests reach it through the static test builds (comm_testing).
#pragma once

#include <vtx/platform/comm_export.h>

#include <functional>

namespace platform {

// Blocks the calling thread for at least ms milliseconds.
COMM_API void SleepMs(unsigned int ms);

// Test seam: while set, SleepMs calls the hook instead of waiting (a test records the
// waits or advances a fake clock). An empty function restores the real wait.
void SetSleepHookForTest(std::function<void(unsigned int ms)> hook);

}  // namespace platform
