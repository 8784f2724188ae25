// Serial port device: the one platform service the serial port class talks to.
// The POSIX implementation (termios) lives in platform/posix/port_posix.cpp; tests
// may install their own opener to put an in-memory device behind a port.
// Internal to the comm library: not installed, nothing here is exported. Tests reach
// the seam through the static test build of the library (comm_testing).
#pragma once

#include <vtx/comport.h>
#include <vtx/errors.h>

#include <functional>
#include <memory>
#include <string>

namespace platform {

// One open serial device, raw 8N1, no flow control, no byte translation.
// Owned by the port object that opened it; closing happens in the destructor.
class PortDevice {
public:
    PortDevice() = default;
    PortDevice(const PortDevice&) = delete;
    PortDevice& operator=(const PortDevice&) = delete;
    virtual ~PortDevice() = default;

    // Waits at most timeoutMs for one byte. Returns it (0..255), or -1 when none
    // arrived in time, on error, or when the device has gone away (after the wait).
    virtual int ReadByte(int timeoutMs) = 0;
    // Hands one byte to the driver, waiting at most timeoutMs. True when it was taken.
    virtual bool WriteByte(unsigned char value, int timeoutMs) = 0;
    // Modem control lines; a failure (a pty has none) is counted, never raised.
    virtual void SetDtr(bool on) = 0;
    virtual void SetRts(bool on) = 0;
    // Drops output not yet sent and input not yet read.
    virtual void Purge() = 0;
    // Drops input not yet read; output already handed over still goes out. A device
    // with no output queue of its own may leave it to Purge.
    virtual void PurgeInput() { Purge(); }

    // How many settings of a modem control line failed since the device was opened.
    int LineFailures() const { return m_lineFailures; }

    // Direction control by the driver (settings.mode Driver: on; Off: off). None when
    // the driver took it; Rs485Refused, with the system's code in systemCode, when it
    // refused or changed what was asked. The default: no driver support.
    virtual vtx::PortError SetDriverRs485(const vtx::Rs485Settings& settings, int& systemCode);
    // Waits until every byte handed over has left the port (tcdrain, FlushFileBuffers).
    virtual void DrainOutput() {}

    // The direction control in force (CComPort::SetRs485): the driver's, or this side's
    // software control of RTS around each transmission, or none.
    vtx::PortError ApplyRs485(const vtx::Rs485Settings& settings, int& systemCode);
    const vtx::Rs485Settings& Rs485() const { return m_rs485; }
    // Software control: BeginSend before each byte written raises RTS (once per
    // transmission, then waits the delay before sending); EndSend, before a read, a
    // purge or a close, waits for the output to drain and the delay after sending, then
    // drops RTS. Both do nothing in the other modes.
    void BeginSend();
    void EndSend();

    // The line hands back every byte sent (a transceiver that keeps its receiver on);
    // the packet link reads and checks the echo. Kept here for the port object.
    bool localEcho = false;

protected:
    void CountLineFailure() { ++m_lineFailures; }

private:
    int m_lineFailures = 0;
    vtx::Rs485Settings m_rs485;
    bool m_sending = false;  // software control: RTS is at its sending level
};

// Why an open failed, decided where it failed: the kind and the system's code behind
// it (errno or the Win32 error; 0 when none applies).
struct OpenFailure {
    vtx::PortError kind = vtx::PortError::None;
    int systemCode = 0;
};

// Opens the device that carries the port name ("COM1:", "COM2:", ...) at the given
// baud rate. Returns null when the device is missing, busy or cannot be set up, and
// then says why in *failure (when given).
std::unique_ptr<PortDevice> OpenPortDevice(const std::string& portName, unsigned long baud,
                                           OpenFailure* failure = nullptr);

// Opens the device at path itself (no port-number table); failures as OpenPortDevice.
std::unique_ptr<PortDevice> OpenPortDeviceAtPath(const std::string& path, unsigned long baud,
                                                 OpenFailure* failure);

// Test seam: replaces the opener used by OpenPortDevice; an empty function restores
// the platform's own. A null result from a test opener is reported as an I/O failure.
using PortOpener =
    std::function<std::unique_ptr<PortDevice>(const std::string& portName, unsigned long baud)>;
void SetPortOpenerForTest(PortOpener opener);

}  // namespace platform
