// Blocking wait with Sleep.
#include <windows.h>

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
    // INFINITE is all bits set: never pass it by accident.
    Sleep(ms == INFINITE ? INFINITE - 1 : ms);
}

void SetSleepHookForTest(std::function<void(unsigned int)> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hook = std::move(hook);
}

}  // namespace platform
