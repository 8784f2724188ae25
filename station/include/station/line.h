// The serial line as the program uses it: one programming connection object of the
// library on the port given by path, a monitor of its bytes for --trace, and the
// relay path of --via. Failures are named from the library's error records.
#pragma once

#include <vtx/pgmcomm.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "station/failure.h"

namespace station {

// The line settings of --rs485 and --echo, the same for every line of a run.
struct LineSettings {
    bool directionControl = false;  // --rs485 given (its mode may still be Off: "off")
    vtx::Rs485Settings rs485;
    bool echo = false;
};

// Reads the OPTIONS of --rs485 (comma-separated: driver, software, off, rts-high,
// rts-low, before=MS, after=MS) into settings: "" when they are valid, else what is
// wrong with them.
std::string ParseRs485(const std::string& text, vtx::Rs485Settings& settings);
// Settings every Line applies when it opens its port (set once, before the command).
void SetLineSettings(const LineSettings& settings);
// Applies those settings to a link just opened on path, with input purged before
// each request; throws Failure (EX_UNAVAILABLE) when the driver refuses --rs485.
void ApplyLineSettings(const std::string& path, CPgmComm& link);

// Follows the bytes of the line, groups them into frames (a request is 71 L and L
// bytes more, a reply L and L bytes more) and prints each frame as hex with the
// milliseconds since the program started on standard error.
class TraceMonitor : public CPortMonitor {
public:
    // label: put before each frame ("/dev/ttyUSB0 "), for runs on several ports.
    explicit TraceMonitor(std::string label) : m_label(std::move(label)) {}
    void OnByte(bool sent, unsigned char value) override;
    // Prints a frame that stopped short (a cut-off reply), if any.
    void Flush();
    // With echo, the bytes received after a request, as many as it had, are its echo.
    void SetEcho(bool on) { m_echo = on; }

private:
    enum class Kind { Out, In, Echo };
    void Print(bool complete);

    std::string m_label;
    std::vector<unsigned char> m_frame;
    Kind m_kind = Kind::Out;
    bool m_echo = false;
    size_t m_echoExpected = 0;  // bytes of the echo still to come
    double m_frameStartMs = 0;
};

// An open line: the connection object on the port, its trace and the relay path.
class Line {
public:
    // Opens path with input purged before each request and the line settings
    // (SetLineSettings) applied; throws Failure (EX_UNAVAILABLE) naming the port and
    // the cause the library found (also for a direction control the driver refused).
    // labelled: several ports, so texts name the port.
    Line(const std::string& path, const std::vector<int>& via, bool trace, bool labelled = false);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    CPgmComm& device() { return *m_device; }
    const std::string& path() const { return m_path; }
    const std::vector<int>& via() const { return m_via; }
    // Puts the whole --via path on the connection (hops in line order).
    void UseRelayPath();
    // " on /dev/ttyUSB0" when labelled, then " (via 9,12)" when relayed; or "".
    std::string ViaText() const;
    // "device 5 (via 9)".
    std::string DeviceText(int address) const;
    // Prints a pending partial frame of the trace.
    void FlushTrace();
    // The failure of the last exchange, named from the library's record: what names
    // the exchange ("information query").
    [[noreturn]] void FailExchange(int address, const std::string& what);

private:
    std::string m_path;
    std::vector<int> m_via;
    std::string m_onPort;
    std::unique_ptr<TraceMonitor> m_trace;
    // The library's connection, final here: it is destroyed as what it is.
    class Connection final : public CPgmComm {
    public:
        using CPgmComm::CPgmComm;
    };
    std::unique_ptr<Connection> m_device;
};

// " (...: try --echo)" when the last exchange failed the way a line that hands back
// each request makes it fail without --echo (the echoed start byte 0x71 read as a
// length byte: 112 bytes announced); otherwise "".
std::string EchoHint(CDvbComm& device);

// The failure of a stop, named "interrupted": "interrupted by SIGINT (what)" with
// 128 + the signal, or for a stop the face asked on the thread's cancel check (the
// console's Stop) "interrupted by a stop (what)" with the outcome table's status.
Failure StopFailure(const std::string& what);

}  // namespace station
