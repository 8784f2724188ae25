// CRng: the generator of the scrambling stream that covers flash and EEPROM writes.
// The device being programmed runs the same generator with the same parameters.
#pragma once

#include <cstdint>

// Fixed parameters agreed with the devices; set at build time (CMake cache variables
// TELVARO_SCRAMBLE_SEED, TELVARO_RNG_COUNTER_START, TELVARO_RNG_COUNTER_STEP).
#ifndef TELVARO_SCRAMBLE_SEED
#define TELVARO_SCRAMBLE_SEED 0x5AA5
#endif
#ifndef TELVARO_RNG_COUNTER_START
#define TELVARO_RNG_COUNTER_START 0x3C
#endif
#ifndef TELVARO_RNG_COUNTER_STEP
#define TELVARO_RNG_COUNTER_STEP 0x17
#endif

const unsigned short SCRAMBLE_SEED = TELVARO_SCRAMBLE_SEED;
const unsigned char RNG_COUNTER_START = TELVARO_RNG_COUNTER_START;
const unsigned char RNG_COUNTER_STEP = TELVARO_RNG_COUNTER_STEP;

// Next(): state = (state * 1103515245 + 12345) mod 2^32, shifted right by 8 (so the
// state stays below 2^24); counter += step (mod 256); result counter XOR low state byte.
// A generator is all zero until its first Init; copies continue the same stream.
class CRng {
public:
    CRng() = default;
    ~CRng() = default;
    CRng(const CRng&) = default;
    CRng& operator=(const CRng&) = default;

    // Restarts the stream at seed.
    void Init(unsigned short seed);
    // Advances the generator; the next output byte, 0 to 255.
    unsigned short Next();

    uint32_t m_nState = 0;
    uint8_t m_nCounter = 0;
};
