// CMyTimer: a deadline on the platform's monotonic counter.
#include <vtx/comm.h>

#include "platform/clock.h"

CMyTimer::CMyTimer(int ms) {
    // Counter first, then frequency; the division truncates toward zero, so -1 ms at
    // 999 ticks per second is no ticks at all.
    const int64_t now = platform::QueryCounter();
    const int64_t frequency = platform::QueryFrequency();
    m_nDeadline = now + static_cast<int64_t>(ms) * frequency / 1000;
}

bool CMyTimer::Elapse() { return platform::QueryCounter() > m_nDeadline; }

int CMyTimer::RemainingMs() {
    const int64_t left = m_nDeadline - platform::QueryCounter();
    if (left <= 0) return 0;
    const int64_t frequency = platform::QueryFrequency();
    const int64_t ms = (left * 1000 + frequency - 1) / frequency;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}
