// comm: the serial port with running checksums (CComPort), its byte monitor and the
// deadline timer (CMyTimer). The port's device and the clock are reached only through
// the platform layer (platform/port_device.h, clock.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "errors.h"
#include "platform/comm_export.h"

namespace platform {
class PortDevice;
}

namespace vtx {

// A short English phrase for each value ("port busy", ...); never null.
COMM_API const char* Describe(PortError error);
// The stable token of each value ("portBusy", ...); "unknown" for a value not listed.
COMM_API const char* Token(PortError error);

// Who switches an RS-485 transceiver between sending and receiving (CComPort::SetRs485).
enum class Rs485Mode : int {
    // Nobody on this side: the adapter does it itself (automatic-direction adapters),
    // or the line is full duplex. The default.
    Off = 0,
    // The port's driver raises RTS for each transmission and drops it after the last
    // stop bit (Linux TIOCSRS485; Windows RTS_CONTROL_TOGGLE).
    Driver = 1,
    // This library: RTS raised before the first byte of a request, and dropped when the
    // output has drained (tcdrain) before the next read. For adapters without driver
    // support; RTS drops one wake-up of the system after the last byte (typically 0.1
    // to 2 ms, more under load), so a device that answers faster is talked over.
    Software = 2,
};

struct Rs485Settings {
    Rs485Mode mode = Rs485Mode::Off;
    // RTS level while sending: true asserts it (the usual wiring of DE), false clears it.
    bool rtsOnSend = true;
    // Waits with RTS at its sending level before the first byte and after the last,
    // in ms, 0 to 100 (larger values are taken as 100). The Windows driver mode has no
    // delays and refuses any but 0.
    int delayBeforeSendMs = 0;
    int delayAfterSendMs = 0;
};

}  // namespace vtx

// Maps port number `port` (0 is COM1:) to a device path, for instance a USB adapter
// or a pseudo-terminal. A null path restores the default, /dev/ttyS<port>. Takes
// effect for ports constructed afterwards.
COMM_API void SetComPortPath(int port, const char* path);

// Watches the bytes of a port for a host's line trace: told of every byte sent (as it
// is handed to the device) and every byte received. Called on the caller's thread
// from inside the transfer operations; it must not use the port.
class COMM_API CPortMonitor {
public:
    virtual ~CPortMonitor() = default;
    virtual void OnByte(bool sent, unsigned char value) = 0;
};

// One serial port, opened by number in the constructor and closed in the destructor.
// Raw 8N1 at the given baud, no flow control; every byte is one request to the
// device, reads wait at most 20 ms per byte. A port that failed to open (the no-port
// state) turns every operation into a no-op; reads then report that nothing arrived.
// Two 8-bit additive checksums follow every byte sent and received.
class COMM_API CComPort {
public:
    // port: 0-based number (0 opens COM1:); baud: bits per second.
    CComPort(int port, unsigned long baud);
    // Opens the device at path ("/dev/ttyUSB0", "\\\\.\\COM5") directly, without the
    // port-number table; failures are recorded as for a port number.
    CComPort(const std::string& path, unsigned long baud);
    ~CComPort();
    // Copying would let two objects close one device.
    CComPort(const CComPort&) = delete;
    CComPort& operator=(const CComPort&) = delete;

    bool PortOk() { return m_hPort != nullptr; }
    // Why the constructor could not open the port (None when it did), and the
    // system's error code behind it (errno, or the Win32 error; 0 when none applies).
    vtx::PortError OpenError() const { return m_nOpenError; }
    int OpenSystemError() const { return m_nOpenSystemError; }
    // Opt-in RS-485 direction control; see vtx::Rs485Mode. None when it is in force;
    // Rs485Refused when the driver does not do it or refused part of the settings (the
    // previous settings then stay), with the system's error code in *systemError (when
    // given; 0 when none applies). In the no-port state, the open's error.
    vtx::PortError SetRs485(const vtx::Rs485Settings& settings, int* systemError = nullptr);
    // The direction control in force (mode Off in the no-port state).
    vtx::Rs485Settings Rs485() const;
    // Opt-in: the line hands back every byte sent (a two-wire transceiver whose
    // receiver stays on while it sends). The packet link (CDvbComm) then reads the echo
    // of each request and checks it. Off by default; no effect in the no-port state.
    void SetLocalEcho(bool on);
    bool LocalEcho() const;
    // Attaches a monitor (null detaches it); the port does not own it.
    void SetMonitor(CPortMonitor* monitor) { m_pMonitor = monitor; }
    void Rts(bool on);
    void Dtr(bool on);
    // How many settings of RTS or DTR the port refused since it was opened (a pty has
    // no modem lines); 0 in the no-port state.
    int LineFailures() const;
    // Sends the low 8 bits of value; adds value to the transmit checksum.
    void WriteByte(int value);
    // The next received byte (0..255), or -1 when none arrives within 20 ms.
    int ReadByte();
    // The same within timeoutMs (0 to 20): the last wait before a deadline.
    int ReadByteWithin(int timeoutMs);
    // Reads count bytes; false at the first byte that does not arrive (earlier
    // bytes stay stored and counted). A count of 0 is true; a negative count false.
    bool ReadBuf(unsigned char* buf, int count);
    // Sends count bytes; a count of 0 or less sends nothing.
    void WriteBuf(unsigned char* buf, int count);
    // Two bytes, low byte first: 0..65535, or -1.
    int ReadWord();
    // Sends the low 16 bits, low byte first.
    void WriteWord(int value);

protected:
    void StartTxCrc() { m_nTxCrc = 0; }
    int GetTxCrc() { return m_nTxCrc & 0xFF; }
    void StartRxCrc() { m_nRxCrc = 0; }
    int GetRxCrc() { return m_nRxCrc & 0xFF; }
    // Drops output not yet sent and input not yet read; checksums untouched.
    void Flush();
    // Drops input not yet read; output already written still goes out.
    void FlushInput();
    // Write failures: every byte the device did not take within the write bound is
    // counted (the byte still counts in the transmit checksum). ClearWriteFailures
    // starts a new count, for instance at the start of a request.
    void ClearWriteFailures() { m_nWriteFailures = 0; }
    int WriteFailures() const { return m_nWriteFailures; }

private:
    std::unique_ptr<platform::PortDevice> m_hPort;  // null in the no-port state
    int32_t m_nTxCrc = 0;                           // wraps; only the low 8 bits count
    int32_t m_nRxCrc = 0;
    CPortMonitor* m_pMonitor = nullptr;
    vtx::PortError m_nOpenError = vtx::PortError::None;
    int m_nOpenSystemError = 0;
    int m_nWriteFailures = 0;
};

// One-shot deadline `ms` milliseconds ahead of construction, on the platform's
// monotonic counter. Elapse is true once the counter is strictly beyond it.
class COMM_API CMyTimer {
public:
    explicit CMyTimer(int ms);
    ~CMyTimer() = default;
    CMyTimer(const CMyTimer&) = default;
    CMyTimer& operator=(const CMyTimer&) = default;

    bool Elapse();
    // Milliseconds until the deadline, rounded up; 0 once it has passed.
    int RemainingMs();

private:
    int64_t m_nDeadline;  // counter value at which the timer expires, in ticks
};
