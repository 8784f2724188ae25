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
