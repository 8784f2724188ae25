// The per-platform wait behind SleepMs; internal to the platform layer.
#pragma once

namespace platform {

// Blocks the calling thread for at least ms milliseconds.
void SystemSleepMs(unsigned int ms);

}  // namespace platform
