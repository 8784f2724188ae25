// CRng: the generator of the scrambling stream that covers flash and EEPROM writes.
// The device being programmed runs the same generator with the same parameters.
#pragma once

#include <cstdint>

#include "telvaro_export.h"

// Fixed parameters agreed with the devices. They are set when the library is built
// (CMake cache variables TELVARO_SCRAMBLE_SEED, TELVARO_RNG_COUNTER_START,
// TELVARO_RNG_COUNTER_STEP) and live in the library alone, so that every program
// using it follows the same stream as the library's own writes.
extern TELVARO_API const unsigned short SCRAMBLE_SEED;
extern TELVARO_API const unsigned char RNG_COUNTER_START;
extern TELVARO_API const unsigned char RNG_COUNTER_STEP;

// Next(): state = (state * 1103515245 + 12345) mod 2^32, shifted right by 8 (so the
// state stays below 2^24); counter += step (mod 256); result counter XOR low state byte.
// A generator is all zero until its first Init; copies continue the same stream.
class TELVARO_API CRng {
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
