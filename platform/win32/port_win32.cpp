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
        // Write totals of 0 would mean no time-out at all: every write stays bounded.
        SetTimeouts(m_readMs, timeoutMs < 1 ? 1 : static_cast<DWORD>(timeoutMs));
        DWORD n = 0;
        return WriteFile(m_handle, &value, 1, &n, nullptr) && n == 1;
    }

    // A pseudo-terminal under Wine has no modem lines (error 50); that is ignored.
    void SetDtr(bool on) override {
        if (!EscapeCommFunction(m_handle, on ? SETDTR : CLRDTR)) CountLineFailure();
    }
    void SetRts(bool on) override { EscapeCommFunction(m_handle, on ? SETRTS : CLRRTS); }
    void Purge() override { PurgeComm(m_handle, PURGE_TXCLEAR | PURGE_RXCLEAR); }
    void PurgeInput() override { PurgeComm(m_handle, PURGE_RXCLEAR); }
    // Returns when the driver has sent everything it was handed.
    void DrainOutput() override { FlushFileBuffers(m_handle); }

    // RTS_CONTROL_TOGGLE: the driver raises RTS while bytes are in its transmit queue.
    // It knows no delays and no other polarity, and drivers that do not support it
    // refuse the DCB or read back another setting: all of these are refusals.
    vtx::PortError SetDriverRs485(const vtx::Rs485Settings& settings, int& systemCode) override {
        systemCode = 0;
        const bool on = settings.mode == vtx::Rs485Mode::Driver;
        if (on && (!settings.rtsOnSend || settings.delayBeforeSendMs != 0 ||
                   settings.delayAfterSendMs != 0))
            return vtx::PortError::Rs485Refused;
        const DWORD wanted = on ? RTS_CONTROL_TOGGLE : RTS_CONTROL_DISABLE;
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(m_handle, &dcb)) return Refused(systemCode);
        dcb.fRtsControl = wanted;
        if (!SetCommState(m_handle, &dcb)) return Refused(systemCode);
        DCB now{};
        now.DCBlength = sizeof now;
        if (!GetCommState(m_handle, &now)) return Refused(systemCode);
        return now.fRtsControl == wanted ? vtx::PortError::None : vtx::PortError::Rs485Refused;
    }

private:
    static vtx::PortError Refused(int& systemCode) {
        systemCode = static_cast<int>(GetLastError());
        return vtx::PortError::Rs485Refused;
    }

    // No value the cache can hold: the first request always sets the time-outs.
    static constexpr DWORD kUnset = MAXDWORD;

    // Changes the time-outs only when they differ from those in force. A failed call
    // leaves the cache as it was, so the next request tries again.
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
        timeouts.WriteTotalTimeoutConstant =
            writeMs == kUnset ? win32::kWriteTotalConstantMs : writeMs;
        if (SetCommTimeouts(m_handle, &timeouts)) {
            m_readMs = readMs;
            m_writeMs = writeMs;
        }
    }

    HANDLE m_handle;
    DWORD m_readMs = kUnset;
    DWORD m_writeMs = kUnset;
};

}  // namespace

namespace win32 {

bool Fail(OpenFailure& failure, vtx::PortError kind, DWORD code) {
    failure.kind = kind;
    failure.systemCode = static_cast<int>(code);
    return false;
}

// The kind of a failed CreateFile. A port held open by another program answers
// "access denied".
vtx::PortError KindOfCreateError(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_UNIT:
        case ERROR_DEV_NOT_EXIST:
            return vtx::PortError::NotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return vtx::PortError::Busy;
        default:
            return vtx::PortError::Io;
    }
}

bool SetLine(HANDLE handle, unsigned long baud, OpenFailure& failure) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // A device without a line state is not a communications device.
    if (!GetCommState(handle, &dcb))
        return Fail(failure, vtx::PortError::NotSerial, GetLastError());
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
    if (SetCommState(handle, &dcb)) return true;
    const DWORD code = GetLastError();
    return Fail(failure,
                code == ERROR_INVALID_PARAMETER ? vtx::PortError::BaudRefused : vtx::PortError::Io,
                code);
}

// Queues and time-outs; an open whose time-outs are not in force could wait for ever.
bool SetQueuesAndTimeouts(HANDLE handle, OpenFailure& failure) {
    if (!SetupComm(handle, kQueueBytes, kQueueBytes))
        return Fail(failure, vtx::PortError::Io, GetLastError());
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = kReadIntervalMs;
    timeouts.ReadTotalTimeoutMultiplier = kReadTotalMultiplierMs;
    timeouts.ReadTotalTimeoutConstant = kReadTotalConstantMs;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = kWriteTotalConstantMs;
    if (!SetCommTimeouts(handle, &timeouts))
        return Fail(failure, vtx::PortError::Io, GetLastError());
    return true;
}

HANDLE OpenCommHandle(const std::string& path, unsigned long baud, OpenFailure& failure) {
    // A rate of 0 is no line speed; Wine would pass it on as a hang-up (B0).
    if (baud == 0) {
        Fail(failure, vtx::PortError::BaudRefused, 0);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        Fail(failure, KindOfCreateError(code), code);
        return handle;
    }
    if (!SetLine(handle, baud, failure) || !SetQueuesAndTimeouts(handle, failure)) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

}  // namespace win32

// \\.\COM<n> reaches every port number; the plain "COM10:" form fails from 10 up.
std::string DefaultPortPath(int port) {
    return "\\\\.\\COM" + std::to_string(static_cast<long long>(port) + 1);
}

std::unique_ptr<PortDevice> OpenPortPath(const std::string& path, unsigned long baud,
                                         OpenFailure& failure) {
    HANDLE handle = win32::OpenCommHandle(path, baud, failure);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    auto device = std::make_unique<Win32PortDevice>(handle);
    device->SetDtr(false);
    device->SetRts(false);
    return device;
}

}  // namespace platform
