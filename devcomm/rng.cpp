// CRng: the scrambling generator. A linear congruential step (the ISO C sample
// rand constants) whose state is cut to 24 bits, mixed with a stepping counter.
#include "rng.h"

void CRng::Init(unsigned short seed) {
    m_nState = seed;
    m_nCounter = RNG_COUNTER_START;
}

unsigned short CRng::Next() {
    // Unsigned 32-bit arithmetic wraps modulo 2^32; the shift keeps the state below 2^24.
    m_nState = (m_nState * 1103515245u + 12345u) >> 8;
    m_nCounter = static_cast<uint8_t>(m_nCounter + RNG_COUNTER_STEP);
    return static_cast<unsigned short>(m_nCounter ^ (m_nState & 0xFFu));
}
