// Device simulator: plays addressable devices of the packet protocol on the far end
// of a serial line (a pseudo-terminal master, a serial device, or any open fd).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace devsim {

class SimLine;

// One well-formed request as the device sees it.
struct Request {
    std::vector<uint8_t> hops;  // relay hop addresses in line order
    uint8_t address = 0;
    uint8_t command = 0;
    std::vector<uint8_t> payload;
};

// The answer to a request.
struct Reply {
    bool silent = false;  // answer nothing
    // Framed by the simulator: length, payload, checksum (fault settings still apply).
    std::vector<uint8_t> payload;
};

// Sees every well-formed request (correct checksum) before the built-in devices;
// std::nullopt leaves the request to them. Called on the simulator's thread.
using RequestHook = std::function<std::optional<Reply>(const Request&)>;

// One chip of a device's state: name (at most 15 bytes), attribute, port entries.
struct Chip {
    std::string name;
    uint8_t attr = 0;
    std::vector<std::pair<uint8_t, uint8_t>> ports;
};

// State pages for command 1 built from chips: page 0 lists the chips (at most 15),
// further pages hold up to 84 port entries each.
std::vector<std::vector<uint8_t>> BuildStatePages(const std::vector<Chip>& chips);

// A device on the line, reached through `hops` (line order) at `address`.
struct Device {
    std::vector<uint8_t> hops;
    uint8_t address = 5;
    std::vector<uint8_t> info;                   // payload of the reply to command 3
    std::vector<std::vector<uint8_t>> statePages{// payload of each page of command 1
                                                 {1, 0, 0xFF}};
};

enum class FaultKind {
    None,           // answer normally (use with delay or pace only)
    Silent,         // no reply at all
    WrongChecksum,  // checksum byte off by one
    Oversized,      // a well-formed reply of 254 payload bytes instead of the real one
    CutShort,       // the reply stops after `keepBytes` bytes (default: all but the checksum)
    ZeroLength,     // the length byte is 0; payload and checksum follow as usual
    GarbageBefore,  // `garbage` goes out before the reply
    Doubled,        // the reply goes out twice, as from two devices at one address
};

// A fault applied to replies of matching requests, `times` times (-1: always).
struct FaultRule {
    FaultKind kind = FaultKind::None;
    int address = -1;           // device address to match, -1 any
    int command = -1;           // command to match, -1 any
    int firstPayloadByte = -1;  // first payload byte to match (state page number), -1 any
    int times = -1;
    std::chrono::microseconds delay{0};  // wait before the reply's first byte
    std::chrono::microseconds pace{0};   // gap between reply bytes (0: the global pace)
    int keepBytes = -1;                  // CutShort: bytes sent of the frame
    std::vector<uint8_t> garbage{0xAA, 0x55, 0x13};
};

// A frame received from the line, exactly as it arrived (from the 0x71 start byte).
struct LoggedFrame {
    std::vector<uint8_t> bytes;
    bool complete = false;    // all bytes announced by the length byte arrived
    bool checksumOk = false;  // complete and its checksum matches
};

class DeviceSimulator {
public:
    // Plays on fd, which stays the caller's (for instance PtyPair::master(); on Windows
    // a C runtime descriptor of a communications handle).
    explicit DeviceSimulator(int fd);
    // Opens path (a serial device or pty) raw at 38400 baud; throws std::runtime_error.
    explicit DeviceSimulator(const std::string& path);
    ~DeviceSimulator();  // stops the thread; closes the device only when opened by path
    DeviceSimulator(const DeviceSimulator&) = delete;
    DeviceSimulator& operator=(const DeviceSimulator&) = delete;

    // Starts and stops the thread that reads requests and answers them.
    void Start();
    void Stop();

    void AddDevice(const Device& device);
    void RemoveDevices();
    // The device now at hops/address, if any (address changes move devices).
    std::optional<Device> FindDevice(const std::vector<uint8_t>& hops, uint8_t address) const;

    void SetRequestHook(RequestHook hook);
    void AddFault(const FaultRule& rule);
    void ClearFaults();
    // Gap between the bytes of every reply; 0 writes each reply at once.
    void SetBytePace(std::chrono::microseconds pace);
    // Echo: every byte received is written back at once, before any reply, as a
    // two-wire transceiver that keeps its receiver on hands the sender its own bytes.
    // collideRequest > 0 garbles the echo of that request (1 is the first frame),
    // as another sender on the bus would. Set before Start.
    void SetEcho(bool on, int collideRequest = 0);

    // Every frame received so far, in order.
    std::vector<LoggedFrame> Frames() const;
    // Bytes received outside any frame (before a start byte).
    std::vector<uint8_t> StrayBytes() const;
    void ClearLog();
    // Waits until at least count frames were logged; false on timeout.
    bool WaitForFrames(size_t count, std::chrono::milliseconds timeout) const;
    // Waits until every frame logged so far has been dealt with: its reply, if any,
    // written out whole. False on timeout.
    bool WaitUntilAnswered(std::chrono::milliseconds timeout) const;
    // The longest gap between two bytes of the last reply written with a pace, as the
    // simulator achieved it (a busy machine may stretch the pace).
    std::chrono::microseconds LastReplyLongestGap() const;
    // Prints each received frame in hex on this stream-like callback (for the front end).
    void SetFrameListener(std::function<void(const LoggedFrame&)> listener);

private:
    void Run();
    void OnFrame(const std::vector<uint8_t>& bytes, bool complete);
    std::optional<Reply> Answer(const Request& request);
    void SendReply(const Request& request, const Reply& reply);
    void WriteAll(const uint8_t* data, size_t size);
    void WritePaced(const std::vector<uint8_t>& bytes, std::chrono::microseconds pace);
    int ReadByte(int timeoutMs);  // -1 when nothing arrived in time
    // Writes byte back when echo is on, garbled in the colliding request; ReadEchoed
    // reads a byte and echoes it.
    void Echo(int byte);
    int ReadEchoed(int timeoutMs);

    std::atomic<bool> m_echo{false};  // set by a test while the simulator runs
    std::atomic<int> m_collideRequest{0};
    int m_requestCount = 0;  // frames begun so far (the run thread's own)

    std::unique_ptr<SimLine> m_line;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_logChanged;
    std::vector<Device> m_devices;
    std::vector<FaultRule> m_faults;
    std::chrono::microseconds m_pace{0};
    RequestHook m_hook;
    std::function<void(const LoggedFrame&)> m_listener;
    std::vector<LoggedFrame> m_frames;
    size_t m_answered = 0;  // frames dealt with (replied to or left unanswered)
    std::chrono::microseconds m_longestGap{0};
    std::vector<uint8_t> m_stray;
};

}  // namespace devsim
