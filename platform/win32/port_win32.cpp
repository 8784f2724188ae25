// Serial port device on Win32: CreateFile on \\.\COM<n>, DCB raw 8N1, COMMTIMEOUTS
// for the per-byte read and write bounds, EscapeCommFunction for the modem lines,
// PurgeComm, CloseHandle.
#include <windows.h>

#include <string>

#include "comm_handle.h"
#include "platform/port_device.h"
#include "platform/port_path.h"

namespace platform {
namespace {

int64_t CounterMs() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return now.QuadPart * 1000 / frequency.QuadPart;
}

class Win32PortDevice : public PortDevice {
public:
    explicit Win32PortDevice(HANDLE handle) : m_handle(handle) {}
    ~Win32PortDevice() override { CloseHandle(m_handle); }

    int ReadByte(int timeoutMs) override {
        const int64_t start = CounterMs();
        SetTimeouts(timeoutMs < 0 ? 0 : static_cast<DWORD>(timeoutMs), m_writeMs);
        unsigned char byte = 0;
        DWORD n = 0;
        if (ReadFile(m_handle, &byte, 1, &n, nullptr) && n == 1) return byte;
        // An error, or a device that has gone away, may return at once: wait out the
        // time-out so that a caller's polling loop keeps its pace instead of spinning.
        const int64_t left = timeoutMs - (CounterMs() - start);
        if (left > 0) Sleep(static_cast<DWORD>(left));
        return -1;
    }

    bool WriteByte(unsigned char value, int timeoutMs) override {
        SetTimeouts(m_readMs, timeoutMs < 0 ? 0 : static_cast<DWORD>(timeoutMs));
        DWORD n = 0;
        return WriteFile(m_handle, &value, 1, &n, nullptr) && n == 1;
    }

    // A pseudo-terminal under Wine has no modem lines (error 50); that is ignored.
    void SetDtr(bool on) override { EscapeCommFunction(m_handle, on ? SETDTR : CLRDTR); }
    void SetRts(bool on) override { EscapeCommFunction(m_handle, on ? SETRTS : CLRRTS); }
    void Purge() override { PurgeComm(m_handle, PURGE_TXCLEAR | PURGE_RXCLEAR); }

private:
    // Changes the time-outs only when they differ from those in force.
    void SetTimeouts(DWORD readMs, DWORD writeMs) {
        if (readMs == m_readMs && writeMs == m_writeMs) return;
        COMMTIMEOUTS timeouts{};
        // A read asks for one byte: it waits multiplier + constant. No wait at all is
        // interval MAXDWORD with both totals 0 (all zeros would wait for ever).
        timeouts.ReadIntervalTimeout = readMs == 0 ? MAXDWORD : win32::kReadIntervalMs;
        timeouts.ReadTotalTimeoutMultiplier =
            readMs > win32::kReadTotalMultiplierMs ? win32::kReadTotalMultiplierMs : readMs;
        timeouts.ReadTotalTimeoutConstant = readMs - timeouts.ReadTotalTimeoutMultiplier;
        timeouts.WriteTotalTimeoutMultiplier = 0;
        timeouts.WriteTotalTimeoutConstant = writeMs;
        if (SetCommTimeouts(m_handle, &timeouts)) {
            m_readMs = readMs;
            m_writeMs = writeMs;
        }
    }

    HANDLE m_handle;
    DWORD m_readMs = win32::kReadTotalMultiplierMs + win32::kReadTotalConstantMs;
    DWORD m_writeMs = win32::kWriteTotalConstantMs;
};

}  // namespace

namespace win32 {

HANDLE OpenCommHandle(const std::string& path, unsigned long baud) {
    // A rate of 0 is no line speed; Wine would pass it on as a hang-up (B0).
    if (baud == 0) return INVALID_HANDLE_VALUE;
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return handle;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    bool ok = GetCommState(handle, &dcb) != 0;
    if (ok) {
        dcb.BaudRate = baud;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fErrorChar = FALSE;
        dcb.fNull = FALSE;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        dcb.fAbortOnError = FALSE;
        ok = SetCommState(handle, &dcb) != 0;
    }
    if (!ok) {
        // Not a communications device, or it refused the line settings.
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    SetupComm(handle, kQueueBytes, kQueueBytes);
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = kReadIntervalMs;
    timeouts.ReadTotalTimeoutMultiplier = kReadTotalMultiplierMs;
    timeouts.ReadTotalTimeoutConstant = kReadTotalConstantMs;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = kWriteTotalConstantMs;
    SetCommTimeouts(handle, &timeouts);
    return handle;
}

}  // namespace win32

// \\.\COM<n> reaches every port number; the plain "COM10:" form fails from 10 up.
std::string DefaultPortPath(int port) {
    return "\\\\.\\COM" + std::to_string(static_cast<long long>(port) + 1);
}

std::unique_ptr<PortDevice> OpenPortPath(const std::string& path, unsigned long baud) {
    HANDLE handle = win32::OpenCommHandle(path, baud);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    auto device = std::make_unique<Win32PortDevice>(handle);
    device->SetDtr(false);
    device->SetRts(false);
    return device;
}

}  // namespace platform
