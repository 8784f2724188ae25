// CRng: the scrambling generator. A linear congruential step (the ISO C sample
// rand constants) whose state is cut to 24 bits, mixed with a stepping counter.
#include <vtx/rng.h>

// The build sets the three parameters (devcomm/CMakeLists.txt); programs that use the
// library read them from here.
static_assert(TELVARO_SCRAMBLE_SEED >= 0 && TELVARO_SCRAMBLE_SEED <= 0xFFFF,
              "TELVARO_SCRAMBLE_SEED is a 16-bit value");
static_assert(TELVARO_RNG_COUNTER_START >= 0 && TELVARO_RNG_COUNTER_START <= 0xFF,
              "TELVARO_RNG_COUNTER_START is an 8-bit value");
static_assert(TELVARO_RNG_COUNTER_STEP >= 0 && TELVARO_RNG_COUNTER_STEP <= 0xFF,
              "TELVARO_RNG_COUNTER_STEP is an 8-bit value");

const unsigned short SCRAMBLE_SEED = TELVARO_SCRAMBLE_SEED;
const unsigned char RNG_COUNTER_START = TELVARO_RNG_COUNTER_START;
const unsigned char RNG_COUNTER_STEP = TELVARO_RNG_COUNTER_STEP;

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
