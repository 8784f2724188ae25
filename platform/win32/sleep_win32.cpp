// Blocking wait with Sleep.
#include <windows.h>

#include "../src/sleep_system.h"

namespace platform {

void SystemSleepMs(unsigned int ms) {
    // INFINITE is all bits set: never pass it by accident.
    Sleep(ms == INFINITE ? INFINITE - 1 : ms);
}

}  // namespace platform
