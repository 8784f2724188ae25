// Blocking wait of the calling thread: the platform service behind Sleep.
#pragma once

#include <functional>

namespace platform {

// Blocks the calling thread for at least ms milliseconds.
void SleepMs(unsigned int ms);

// Test seam: while set, SleepMs calls the hook instead of waiting (a test records the
// waits or advances a fake clock). An empty function restores the real wait.
void SetSleepHookForTest(std::function<void(unsigned int ms)> hook);

}  // namespace platform
