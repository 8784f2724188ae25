// Signal flags. The handler only stores the number; on a second signal it writes one
// line and ends the process at once, as the user asked twice.
#include "station/signals.h"

#include <signal.h>
#include <unistd.h>
#include <vtx/telvaro.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace station {
namespace {

// Read by every programming thread: an atomic, lock-free so the handler may store it.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores g_signal");

bool CancelRequested(void*) { return g_signal.load() != 0; }

void OnSignal(int number) {
    if (g_signal.load() != 0) {
        static const char kText[] =
            "telvaro: second signal: ending at once; the device may be left in programming "
            "mode\n";
        ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
        (void)ignored;
        _exit(128 + number);
    }
    g_signal.store(number);
}

}  // namespace

void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    InstallCancelCheck();
}

void InstallCancelCheck() { vtx::SetCancelCheck(CancelRequested, nullptr); }

int StopSignal() { return g_signal.load(); }

bool StopRequested() { return g_signal.load() != 0; }

std::string SignalName(int number) {
    switch (number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal " + std::to_string(number);
    }
}

bool SleepUnlessStopped(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!StopRequested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(20)));
    }
    return false;
}

}  // namespace station
