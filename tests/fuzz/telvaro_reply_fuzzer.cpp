// Fuzzes ReadPack, GetInfo, GetState and ChangeAddr with arbitrary reply bytes from an
// in-memory port; the clock advances with every read so deadlines pass at once.
#include <vtx/platform/app.h>
#include <vtx/telvaro.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/port_device.h"

namespace {

// Reads beyond this mean a loop that does not end in useful time (the longest sound
// exchange, ChangeAddr's 10 s of 20 ms misses, needs about 500).
constexpr long kReadLimit = 100000;

struct Line {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    long reads = 0;
    int64_t now = 0;  // milliseconds
};
Line g_line;

class FakeClock : public platform::ClockSource {
public:
    int64_t Counter() override { return g_line.now; }
    int64_t Frequency() override { return 1000; }
};

class MemoryPort : public platform::PortDevice {
public:
    int ReadByte(int timeoutMs) override {
        if (++g_line.reads > kReadLimit) {
            std::fprintf(stderr, "unbounded reading: %ld reads\n", g_line.reads);
            std::abort();
        }
        if (g_line.pos < g_line.size) {
            g_line.now += 1;
            return g_line.data[g_line.pos++];
        }
        // A real read takes time even when it waits for nothing: a deadline reached to
        // the tick (counter equal to it, 0 ms left, not yet past) must not stall the clock.
        g_line.now += timeoutMs > 0 ? timeoutMs : 1;
        return -1;
    }
    bool WriteByte(unsigned char, int) override { return true; }
    void SetDtr(bool) override {}
    void SetRts(bool) override {}
    void Purge() override {}
};

class Cursor : public platform::WaitCursor {
public:
    void Begin() override { ++depth; }
    void End() override { --depth; }
    int depth = 0;
};

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

// What ReadPack must make of the bytes on the line, worked out independently of it:
// length byte, payload, checksum (the sum of the length byte and the payload).
vtx::LinkError ExpectedReadPack(const uint8_t* bytes, size_t size, unsigned int capacity) {
    if (size == 0) return vtx::LinkError::NoReply;
    if (bytes[0] == 0) return vtx::LinkError::BadChecksum;
    const size_t payload = bytes[0] - 1u;
    if (payload > capacity) return vtx::LinkError::ReplyTooLong;
    if (size < 1 + payload + 1) return vtx::LinkError::ShortReply;
    unsigned sum = 0;
    for (size_t i = 0; i <= payload; ++i) sum += bytes[i];
    return bytes[1 + payload] == (sum & 0xFF) ? vtx::LinkError::None : vtx::LinkError::BadChecksum;
}

// A query's result agrees with its error record, and the kind is one that replies can
// cause (the port is open and takes every byte, and the requests fit).
void CheckRecord(const CDvbComm& link, bool ok, const char* call) {
    const vtx::LinkError kind = link.LastError();
    if (ok != (kind == vtx::LinkError::None)) {
        std::fprintf(stderr, "%s returned %d with error record '%s'\n", call, ok,
                     vtx::Describe(kind));
        std::abort();
    }
    Check(kind != vtx::LinkError::NoPort && kind != vtx::LinkError::WriteFailed &&
              kind != vtx::LinkError::RequestTooLong && kind != vtx::LinkError::BadArgument,
          "an error kind that replies cannot cause");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static FakeClock clock;
    platform::SetClockSourceForTest(&clock);
    platform::SetPortOpenerForTest(
        [](const std::string&, unsigned long) -> std::unique_ptr<platform::PortDevice> {
            return std::make_unique<MemoryPort>();
        });
    return 0;
}

// Input: operation, relay hop count, ReadPack capacity, then the bytes on the line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    g_line = Line{data + 3, size - 3, 0, 0, 0};
    CDvbComm link(0);
    for (int h = 0; h < data[1] % 4; ++h) link.RelayThrough(10 + h);
    switch (data[0] % 4) {
        case 0: {
            const unsigned int capacity = data[2];
            // Exactly the capacity on the heap, so ASan sees any write beyond it.
            std::vector<unsigned char> buffer(capacity);
            unsigned int length = 0xDEADBEEF;
            link.WritePack(5, 3, nullptr, 0);
            bool ok = link.ReadPack(capacity ? buffer.data() : nullptr, capacity, length, 500);
            Check(!ok || length <= capacity, "ReadPack: payload beyond the capacity");
            Check(length == 0xDEADBEEF || length <= 254, "ReadPack: impossible length");
            const vtx::LinkError expected = ExpectedReadPack(data + 3, size - 3, capacity);
            if (link.LastError() != expected) {
                std::fprintf(stderr, "ReadPack: error record '%s', expected '%s'\n",
                             vtx::Describe(link.LastError()), vtx::Describe(expected));
                std::abort();
            }
            CheckRecord(link, ok, "ReadPack");
            break;
        }
        case 1: {
            auto info = std::make_unique<RP_GETINFO>();
            CheckRecord(link, link.GetInfo(5, info.get()), "GetInfo");
            break;
        }
        case 2: {
            CArray<CChip, CChip> chips;
            try {
                CheckRecord(link, link.GetState(5, chips), "GetState");
            } catch (const CInvalidArgException&) {
                // A port entry for a chip that is not there: the one exception allowed.
            }
            Check(chips.GetSize() <= 15, "GetState: more chip records than a payload holds");
            for (int i = 0; i < chips.GetSize(); ++i) {
                Check(chips[i].m_nPorts >= 0 && chips[i].m_nPorts <= CChip::kMaxPorts,
                      "GetState: port count out of range");
                Check(std::memchr(chips[i].m_szName, 0, sizeof chips[i].m_szName) != nullptr,
                      "GetState: name not terminated");
            }
            break;
        }
        default: {
            CWinApp app;
            Cursor cursor;
            app.SetWaitCursor(&cursor);
            CheckRecord(link, link.ChangeAddr(5, 7), "ChangeAddr");
            Check(cursor.depth == 0, "ChangeAddr: wait cursor left on");
            app.SetWaitCursor(nullptr);
            break;
        }
    }
    return 0;
}
