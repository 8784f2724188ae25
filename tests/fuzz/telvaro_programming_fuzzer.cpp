// Fuzzes a whole programming run: the input chooses the calls (ConnectDirect,
// ConnectRelay, PrgInfo, WriteFlashPage, WriteEeprom, ToWork, Disconnect) and plays the
// device's replies through an in-memory port; the clock advances with every read and
// every wait, so deadlines pass at once. Every request frame is checked as it leaves:
// it parses, its checksum holds, it goes through the relay path and to the address
// its command needs, and a write's payload unscrambles to exactly what was asked for.
// After each write the caller's page is unchanged.
//
// Input: hops set before the run, number of calls, then the calls (three bytes each:
// call and two arguments), then the reply script: one entry per request, in order. An entry's first
// byte h: 0x80 | n frames the n bytes that follow as a well-formed reply (the port adds
// length and checksum; n < 0x7F); 0xFF answers a record for command 8 built from the
// next 6 bytes; otherwise the h bytes that follow go on the line as they are (0: no
// reply). A script that has run out answers nothing.
#include <vtx/telvaro.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/port_device.h"
#include "platform/sleep.h"

namespace {

// Reads beyond this mean a loop that does not end in useful time.
constexpr long kReadLimit = 200000;
constexpr uint8_t kProgAddress = 254;
constexpr uint8_t kDirectAddress = 255;

[[noreturn]] void Broken(const std::string& what) {
    std::fprintf(stderr, "broken: %s\n", what.c_str());
    std::abort();
}

void Check(bool condition, const std::string& what) {
    if (!condition) Broken(what);
}

// What the harness asked for, against which every request frame is checked.
struct Expectation {
    std::vector<uint8_t> hops;  // relay path in the order added
    uint8_t queryAddress = 0;   // address of commands 3 and 7 in the current call
    CRng stream;                // the device's copy of the scrambling stream
    bool streamKnown = false;   // restarted by an accepted record
    // The write in progress: command and unscrambled payload of each packet still
    // expected, in order.
    std::deque<std::pair<uint8_t, std::vector<uint8_t>>> packets;
    int framesSent = 0;
};

struct Line {
    const uint8_t* script = nullptr;
    size_t size = 0;
    size_t pos = 0;
    std::deque<uint8_t> input;
    std::vector<uint8_t> frame;  // request bytes so far
    long reads = 0;
    int64_t now = 0;  // milliseconds
    Expectation expect;
};
Line g_line;

int ScriptByte() { return g_line.pos < g_line.size ? g_line.script[g_line.pos++] : -1; }

void Queue(const std::vector<uint8_t>& bytes) {
    g_line.input.insert(g_line.input.end(), bytes.begin(), bytes.end());
}

void QueueFramed(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> reply{static_cast<uint8_t>(payload.size() + 1)};
    reply.insert(reply.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (uint8_t b : reply) sum += b;
    reply.push_back(static_cast<uint8_t>(sum));
    Queue(reply);
}

// The device's answer to the request just sent, from the script.
void Answer() {
    const int h = ScriptByte();
    if (h < 0) return;
    std::vector<uint8_t> bytes;
    if (h == 0xFF) {
        for (int i = 0; i < 6; ++i)
            bytes.push_back(static_cast<uint8_t>(std::max(ScriptByte(), 0)));
        // Page size, pages and EEPROM size kept small enough for a quick run.
        bytes[1] &= 0x01;  // page size below 512
        bytes[3] = 0;      // at most 255 pages
        bytes[5] &= 0x03;  // EEPROM below 1024 bytes
        bytes.push_back(0xFF);
        bytes.push_back(0xFF);
        QueueFramed(bytes);
    } else if (h & 0x80) {
        for (int i = 0; i < (h & 0x7F); ++i) {
            const int b = ScriptByte();
            if (b < 0) break;
            bytes.push_back(static_cast<uint8_t>(b));
        }
        QueueFramed(bytes);
    } else {
        for (int i = 0; i < h; ++i) {
            const int b = ScriptByte();
            if (b < 0) break;
            bytes.push_back(static_cast<uint8_t>(b));
        }
        Queue(bytes);
    }
}

// Checks one complete request frame against what the harness asked for.
void CheckFrame(const std::vector<uint8_t>& frame) {
    Expectation& e = g_line.expect;
    ++e.framesSent;
    Check(frame[0] == 0x71, "request without its start byte");
    const size_t length = frame[1];
    Check(length >= 3 && frame.size() == length + 2, "request length byte");
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < frame.size(); ++i) sum += frame[i];
    Check(static_cast<uint8_t>(sum) == frame.back(), "request checksum");
    // Hop pairs, the hop added last first.
    size_t at = 2;
    for (size_t k = e.hops.size(); k-- > 0;) {
        Check(at + 1 < frame.size() - 1, "request shorter than its relay path");
        Check(frame[at] == e.hops[k] && frame[at + 1] == 6, "request relay path");
        at += 2;
    }
    Check(at + 1 < frame.size() - 1, "request without address and command");
    const uint8_t address = frame[at], command = frame[at + 1];
    const std::vector<uint8_t> payload(frame.begin() + static_cast<long>(at) + 2, frame.end() - 1);
    switch (command) {
        case 3:
        case 7:
            Check(address == e.queryAddress, "address of command " + std::to_string(command));
            Check(payload.empty(), "payload on command " + std::to_string(command));
            break;
        case 8:
        case 11:
            Check(address == kProgAddress, "address of command " + std::to_string(command));
            Check(payload.empty(), "payload on command " + std::to_string(command));
            break;
        case 9:
        case 10: {
            Check(address == kProgAddress, "address of a write");
            Check(e.streamKnown, "a write before any accepted record");
            Check(!e.packets.empty(), "a write packet nobody asked for");
            Check(e.packets.front().first == command, "write command");
            const std::vector<uint8_t> expected = e.packets.front().second;
            e.packets.pop_front();
            Check(payload.size() == expected.size(), "write packet size");
            for (size_t i = 0; i < payload.size(); ++i) {
                const uint8_t plain = payload[i] ^ static_cast<uint8_t>(e.stream.Next());
                Check(plain == expected[i],
                      "write payload does not unscramble to the data asked for");
            }
            break;
        }
        default:
            Broken("unknown command " + std::to_string(command));
    }
}

class FakeClock : public platform::ClockSource {
public:
    int64_t Counter() override { return g_line.now; }
    int64_t Frequency() override { return 1000; }
};

class MemoryPort : public platform::PortDevice {
public:
    int ReadByte(int timeoutMs) override {
        if (++g_line.reads > kReadLimit) Broken("unbounded reading");
        if (!g_line.input.empty()) {
            g_line.now += 1;
            const int b = g_line.input.front();
            g_line.input.pop_front();
            return b;
        }
        // A real read takes time even when it waits for nothing: a deadline reached to
        // the tick (counter equal to it, 0 ms left, not yet past) must not stall the clock.
        g_line.now += timeoutMs > 0 ? timeoutMs : 1;
        return -1;
    }
    bool WriteByte(unsigned char value, int) override {
        std::vector<uint8_t>& frame = g_line.frame;
        frame.push_back(value);
        if (frame.size() >= 2 && frame.size() == frame[1] + 2u) {
            CheckFrame(frame);
            frame.clear();
            Answer();
        }
        Check(frame.size() < 300, "request frame that never ends");
        return true;
    }
    void SetDtr(bool) override {}
    void SetRts(bool) override {}
    void Purge() override { g_line.input.clear(); }
};

class Programmer final : public CPgmComm {
public:
    using CPgmComm::CPgmComm;
    unsigned EepromSize() const { return m_PrgInfo.eepromSize(); }
    size_t Hops() const { return static_cast<size_t>(m_RelayPath.GetSize()); }
};

// The error record agrees with the result: a success leaves no error, a failure names
// one, and never one that this in-memory line cannot produce (it has a port and takes
// every byte).
void CheckRecord(const CPgmComm& pgm, bool ok, const char* call) {
    const vtx::LinkError kind = pgm.LastError();
    if (ok != (kind == vtx::LinkError::None)) {
        std::fprintf(stderr, "%s returned %d with error record '%s'\n", call, ok,
                     vtx::Describe(kind));
        std::abort();
    }
    Check(kind != vtx::LinkError::NoPort && kind != vtx::LinkError::WriteFailed,
          "an error kind this line cannot produce");
}

// The library accepted a record: the device's stream restarts with it.
void RecordAccepted() {
    Expectation& e = g_line.expect;
    e.stream.Init(SCRAMBLE_SEED);
    e.streamKnown = true;
}

// VTX_FUZZ_TRACE=1 prints each call and its result (for looking at a seed or a finding).
bool g_trace = false;
void Trace(const char* call, int argument, bool result) {
    if (g_trace)
        std::fprintf(stderr, "%s(%d) -> %s, %d frames so far\n", call, argument,
                     result ? "true" : "false", g_line.expect.framesSent);
}

struct Calls {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    int Next() { return pos < size ? data[pos++] : 0; }
};

void WritePage(Programmer& pgm, int page) {
    Expectation& e = g_line.expect;
    const unsigned size = static_cast<unsigned>(pgm.FlashPageSize());
    // Exactly the page on the heap, so ASan sees any access beyond it.
    std::vector<uint8_t> data(size);
    for (unsigned i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + page);
    const std::vector<uint8_t> before = data;
    const bool inRange = page >= 0 && page < pgm.FlashPages();
    const int framesBefore = e.framesSent;
    e.packets.clear();
    if (inRange) {
        const unsigned first = size > 200 ? 200 : size;
        std::vector<uint8_t> one{static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8)};
        one.insert(one.end(), data.begin(), data.begin() + first);
        e.packets.emplace_back(9, one);
        if (size > 200)
            e.packets.emplace_back(9, std::vector<uint8_t>(data.begin() + 200, data.end()));
    }
    const bool fits = pgm.CanWritePage(static_cast<int>(size));
    const bool ok = pgm.WriteFlashPage(page, size ? data.data() : nullptr);
    Trace("WriteFlashPage", page, ok);
    Check(data == before, "WriteFlashPage changed the caller's page");
    CheckRecord(pgm, ok, "WriteFlashPage");
    if (!inRange) {
        Check(!ok && e.framesSent == framesBefore, "WriteFlashPage sent a page out of range");
        Check(pgm.LastError() == vtx::LinkError::BadArgument, "page out of range: wrong kind");
    } else if (!fits) {
        Check(!ok && e.framesSent == framesBefore, "WriteFlashPage sent what CanWritePage refused");
        Check(pgm.LastError() == vtx::LinkError::RequestTooLong, "page too long: wrong kind");
    } else if (ok) {
        Check(e.packets.empty(), "WriteFlashPage succeeded without sending the whole page");
    }
    e.packets.clear();
}

void WriteEepromByte(Programmer& pgm, int address, int value) {
    Expectation& e = g_line.expect;
    const bool inRange = address >= 0 && address < static_cast<int>(pgm.EepromSize());
    const int framesBefore = e.framesSent;
    e.packets.clear();
    if (inRange)
        e.packets.emplace_back(10, std::vector<uint8_t>{static_cast<uint8_t>(address),
                                                        static_cast<uint8_t>(address >> 8),
                                                        static_cast<uint8_t>(value)});
    const bool ok = pgm.WriteEeprom(address, value);
    Trace("WriteEeprom", address, ok);
    CheckRecord(pgm, ok, "WriteEeprom");
    if (!inRange) {
        Check(!ok && e.framesSent == framesBefore, "WriteEeprom sent an address out of range");
        Check(pgm.LastError() == vtx::LinkError::BadArgument, "address out of range: wrong kind");
    }
    if (ok) Check(e.packets.empty(), "WriteEeprom succeeded without sending");
    e.packets.clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static FakeClock clock;
    platform::SetClockSourceForTest(&clock);
    platform::SetSleepHookForTest([](unsigned ms) { g_line.now += ms; });
    g_trace = std::getenv("VTX_FUZZ_TRACE") != nullptr;
    platform::SetPortOpenerForTest(
        [](const std::string&, unsigned long) -> std::unique_ptr<platform::PortDevice> {
            return std::make_unique<MemoryPort>();
        });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t callBytes = static_cast<size_t>(data[1] % 32) * 3;
    if (size < 2 + callBytes) return 0;
    g_line = Line{};
    g_line.script = data + 2 + callBytes;
    g_line.size = size - 2 - callBytes;
    Expectation& e = g_line.expect;
    {
        Programmer pgm(0);
        // Up to 130 hops: beyond 126 not even an empty request fits a frame.
        const int hops = data[0] % 131;
        for (int h = 0; h < hops; ++h) {
            pgm.RelayThrough(20 + h);
            e.hops.push_back(static_cast<uint8_t>(20 + h));
        }
        Calls calls{data + 2, callBytes};
        while (calls.pos < calls.size) {
            const int op = calls.Next(), a = calls.Next(), b = calls.Next();
            switch (op % 8) {
                case 0:
                case 1: {
                    e.queryAddress = kDirectAddress;
                    RP_GETINFO info{};
                    const bool ok = pgm.ConnectDirect(op % 8 == 1, &info);
                    CheckRecord(pgm, ok, "ConnectDirect");
                    Trace("ConnectDirect", op % 8, ok);
                    if (ok) RecordAccepted();
                    Check(pgm.Hops() == e.hops.size(), "ConnectDirect changed the relay path");
                    break;
                }
                case 2: {
                    const int hop = a < 0x80 ? a : -1;
                    if (hop >= 0)
                        e.hops.push_back(static_cast<uint8_t>(hop));
                    else
                        e.hops.clear();
                    e.queryAddress = static_cast<uint8_t>(b);
                    RP_GETINFO info{};
                    const bool ok = pgm.ConnectRelay(hop, b, &info);
                    CheckRecord(pgm, ok, "ConnectRelay");
                    Trace("ConnectRelay", hop, ok);
                    if (ok) RecordAccepted();
                    Check(pgm.Hops() == e.hops.size(), "ConnectRelay relay path");
                    break;
                }
                case 3: {
                    const bool ok = pgm.PrgInfo();
                    CheckRecord(pgm, ok, "PrgInfo");
                    Trace("PrgInfo", pgm.FlashPageSize(), ok);
                    if (ok) RecordAccepted();
                    break;
                }
                case 4:
                    // Pages near the end of the range and just beyond it.
                    WritePage(pgm, (a & 0x80) ? pgm.FlashPages() - 1 + (a & 3) : a);
                    break;
                case 5: {
                    const int address = (a & 0x80)
                                            ? static_cast<int>(pgm.EepromSize()) - 1 + (a & 3)
                                            : a * 4 + (b & 3);
                    WriteEepromByte(pgm, address, b | (a << 8));
                    break;
                }
                case 6: {
                    const bool ok = pgm.ToWork();
                    CheckRecord(pgm, ok, "ToWork");
                    Trace("ToWork", 0, ok);
                    Check(pgm.Hops() == e.hops.size(), "ToWork changed the relay path");
                    if (ok)
                        Check(!pgm.DeviceInLoader(), "ToWork acknowledged, still in the loader");
                    break;
                }
                default:
                    Check(pgm.Disconnect(), "Disconnect failed");
                    e.hops.clear();
                    Check(!pgm.ConnectOk() && pgm.Hops() == 0, "Disconnect left a connection");
                    break;
            }
            Check(g_line.frame.empty(), "a request left unfinished");
        }
        // Destruction ends a live connection with command 11 through the path it had.
    }
    Check(g_line.frame.empty(), "a request left unfinished at destruction");
    return 0;
}
