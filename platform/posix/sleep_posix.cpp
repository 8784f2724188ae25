// Blocking wait with nanosleep, resumed after signals until the full time has passed.
#include <errno.h>
#include <time.h>

#include <mutex>
#include <utility>

#include "platform/sleep.h"

namespace platform {
namespace {
std::mutex g_hookMutex;
std::function<void(unsigned int)> g_hook;
}  // namespace

void SleepMs(unsigned int ms) {
    std::function<void(unsigned int)> hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_hook;
    }
    if (hook) {
        hook(ms);
        return;
    }
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void SetSleepHookForTest(std::function<void(unsigned int)> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hook = std::move(hook);
}

}  // namespace platform
