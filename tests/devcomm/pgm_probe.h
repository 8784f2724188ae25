// Test helpers for the programming connection: a CPgmComm that opens its protected
// parts to the tests, request-frame parsing and reply framing.
#pragma once

#include <vtx/telvaro.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace pgmtest {

class ProbePgmComm final : public CPgmComm {
public:
    using CComPort::Flush;
    using CPgmComm::CPgmComm;
    using CPgmComm::NextSeqByte;
    using CPgmComm::ResetScrambling;

    const RP_PRGINFO& Record() const { return m_PrgInfo; }
    int EepromSize() const { return static_cast<int>(m_PrgInfo.eepromSize()); }
    int Hops() const { return m_RelayPath.GetSize(); }
    // A copy of the generator: the stream's position without moving it.
    CRng Stream() const { return m_Rng; }
};

// One request frame as the library sent it.
struct SentFrame {
    std::vector<uint8_t> hops;  // line order
    uint8_t address = 0;
    uint8_t command = 0;
    std::vector<uint8_t> payload;
    bool checksumOk = false;
};

// Splits bytes read from the line into request frames; stops at the first byte that
// does not start a complete frame.
inline std::vector<SentFrame> ParseFrames(const std::vector<uint8_t>& bytes) {
    std::vector<SentFrame> frames;
    size_t at = 0;
    while (at + 2 <= bytes.size() && bytes[at] == 0x71) {
        const size_t length = bytes[at + 1];
        if (length < 3 || at + 2 + length > bytes.size()) break;
        const uint8_t* body = &bytes[at + 2];
        SentFrame frame;
        size_t k = 0;
        while (k + 1 < length - 1 && body[k + 1] == 6 && k + 3 < length - 1) {
            frame.hops.push_back(body[k]);
            k += 2;
        }
        frame.address = body[k];
        frame.command = body[k + 1];
        frame.payload.assign(body + k + 2, body + length - 1);
        unsigned sum = 0;
        for (size_t i = at; i < at + 1 + length; ++i) sum += bytes[i];
        frame.checksumOk = (sum & 0xFF) == body[length - 1];
        frames.push_back(frame);
        at += 2 + length;
    }
    return frames;
}

// The reply frame that carries payload: length, payload, checksum.
inline std::vector<uint8_t> ReplyFrame(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(payload.size() + 1);
    frame[0] = static_cast<uint8_t>(payload.size() + 1);
    std::copy(payload.begin(), payload.end(), frame.begin() + 1);
    unsigned sum = 0;
    for (uint8_t b : frame) sum += b;
    frame.push_back(static_cast<uint8_t>(sum));
    return frame;
}

}  // namespace pgmtest
