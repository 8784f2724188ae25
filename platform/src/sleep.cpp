// SleepMs: the test hook when one is set, else the platform's own wait
// (posix/sleep_posix.cpp, win32/sleep_win32.cpp).
#include "platform/sleep.h"

#include <mutex>
#include <utility>

#include "sleep_system.h"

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
    SystemSleepMs(ms);
}

void SetSleepHookForTest(std::function<void(unsigned int)> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hook = std::move(hook);
}

}  // namespace platform
