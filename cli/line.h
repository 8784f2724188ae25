// The serial line as the program uses it: one programming connection object of the
// library on the port given by path, a monitor of its bytes for --trace, and the
// relay path of --via. Failures are named from the library's error records.
#pragma once

#include <vtx/pgmcomm.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cli {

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

private:
    void Print(bool complete);

    std::string m_label;
    std::vector<unsigned char> m_frame;
    bool m_sent = false;
    double m_frameStartMs = 0;
};

// An open line: the connection object on the port, its trace and the relay path.
class Line {
public:
    // Opens path with input purged before each request; throws Failure
    // (EX_UNAVAILABLE) naming the port and the cause the library found. labelled:
    // several ports, so texts name the port.
    Line(const std::string& path, const std::vector<int>& via, bool trace,
         bool labelled = false);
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

// Exit status and kind token of a failed exchange's record.
int StatusOfLinkError(vtx::LinkError error);
std::string KindOfLinkError(vtx::LinkError error);

// Throws Failure(EX_UNAVAILABLE) for an interrupted command (when a stop was asked).
void ThrowIfStopped(const std::string& what);

}  // namespace cli
