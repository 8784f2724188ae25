// Blocking wait with nanosleep, resumed after signals until the full time has passed.
#include <errno.h>
#include <time.h>

#include "../src/sleep_system.h"

namespace platform {

void SystemSleepMs(unsigned int ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace platform
