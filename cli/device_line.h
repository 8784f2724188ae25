// The serial line as the program uses it: one programming connection object of the
// library on the port given by path, a monitor of its bytes (for --trace and for
// telling a silent device from a malformed reply), and the relay path of --via.
#pragma once

#include <vtx/pgmcomm.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace cli {

// Follows the bytes of the line, groups them into frames (a request is 71 L and L
// bytes more, a reply L and L bytes more) and, when tracing, prints each frame as hex
// with the milliseconds since the program started on standard error.
class LineMonitor : public CPortMonitor {
public:
    explicit LineMonitor(bool trace) : m_trace(trace) {}
    void OnByte(bool sent, unsigned char value) override;
    // Prints a frame that stopped short (a cut-off reply), if any.
    void Flush();
    // Bytes received so far.
    size_t Received() const { return m_received; }

private:
    void Print(bool complete);

    bool m_trace;
    size_t m_received = 0;
    std::vector<unsigned char> m_frame;
    bool m_sent = false;
    double m_frameStartMs = 0;
};

// The library's programming connection with what a host needs beyond it: the EEPROM
// size of the program information record, and leaving a device in programming mode.
class DeviceLine final : public CPgmComm {
public:
    using CPgmComm::CPgmComm;
    const RP_PRGINFO& ProgramInfo() const { return m_PrgInfo; }
    // Forgets the connection without sending the device back to work mode (--stay);
    // the destructor then sends nothing.
    void Abandon() {
        RelayThrough(-1);
        m_bConnectOk = false;
    }
};

// An open line: the connection object on the port, its monitor and the relay path.
class Line {
public:
    // Opens path; throws Failure (EX_UNAVAILABLE) naming the port and the cause.
    Line(const std::string& path, const std::vector<int>& via, bool trace);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    DeviceLine& device() { return *m_device; }
    LineMonitor& monitor() { return m_monitor; }
    const std::string& path() const { return m_path; }
    const std::vector<int>& via() const { return m_via; }
    // Puts the whole --via path on the connection (hops in line order).
    void UseRelayPath();
    // " (via 9,12)" or "".
    std::string ViaText() const;
    // The failure of an exchange with the device at address, told apart by whether
    // any byte came back since `receivedBefore`: no answer (EX_UNAVAILABLE) or a
    // malformed reply (EX_IOERR).
    [[noreturn]] void FailExchange(int address, size_t receivedBefore, const std::string& what);

private:
    std::string m_path;
    std::vector<int> m_via;
    LineMonitor m_monitor;
    std::unique_ptr<DeviceLine> m_device;
};

}  // namespace cli
