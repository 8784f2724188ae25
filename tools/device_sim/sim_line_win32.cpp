// The simulator's line on Windows: a communications handle (the peer end of a port
// pair) read one byte at a time under a read time-out. A wake-up takes effect
// within one slice of the wait.
#include <io.h>
#include <windows.h>

#include <atomic>
#include <stdexcept>

#include "sim_line.h"

namespace devsim {
namespace {

// Gives the simulator a byte-wise serial line over a synchronous Windows handle, either borrowed
// from a C descriptor or opened by path. Both factories end in the same constructor, which sets
// the time-outs that the read and write loops rely on. Wake only sets an atomic flag that the read
// loop polls between slices, and it stays set until ClearWake.
constexpr DWORD kSliceMs = 10;  // longest single wait, so that Wake is seen soon

class Win32Line : public SimLine {
public:
    Win32Line(HANDLE handle, bool owned) : m_handle(handle), m_owned(owned) {
        COMMTIMEOUTS timeouts{};
        timeouts.ReadTotalTimeoutConstant = kSliceMs;
        timeouts.WriteTotalTimeoutConstant = 1000;
        SetCommTimeouts(m_handle, &timeouts);
    }
    ~Win32Line() override {
        if (m_owned) CloseHandle(m_handle);
    }

    int ReadByte(int timeoutMs) override {
        // A negative time-out wraps: -1 puts the deadline 1 ms in the past, so one pass is made,
        // as with 0.
        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
        do {
            if (m_woken) return -1;
            uint8_t byte = 0;
            DWORD n = 0;
            // A read that times out succeeds with n == 0; a failing one may return at once, so the
            // sleep keeps the loop from spinning.
            if (!ReadFile(m_handle, &byte, 1, &n, nullptr)) Sleep(kSliceMs);
            if (n == 1) return byte;
        } while (GetTickCount64() < deadline);
        return -1;
    }

    void Wake() override { m_woken = true; }
    void ClearWake() override { m_woken = false; }

    bool Write(const uint8_t* data, size_t size) override {
        size_t done = 0;
        while (done < size) {
            DWORD n = 0;
            // The write time-out applies to each call, so a partial write continues from `done`,
            // and only a call that moves nothing gives up.
            if (!WriteFile(m_handle, data + done, static_cast<DWORD>(size - done), &n, nullptr) ||
                n == 0)
                return false;
            done += n;
        }
        return true;
    }

private:
    HANDLE m_handle;
    bool m_owned;
    std::atomic<bool> m_woken{false};
};

}  // namespace

std::unique_ptr<SimLine> AttachLine(int fd) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error("device simulator: not an open descriptor");
    // Not owned: the descriptor still holds the handle and closes it.
    return std::make_unique<Win32Line>(handle, false);
}

std::unique_ptr<SimLine> OpenLine(const std::string& path) {
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error("device simulator: cannot open " + path);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // A handle without comm state skips the setup and is still returned as a line.
    if (GetCommState(handle, &dcb)) {
        dcb.BaudRate = CBR_38400;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = FALSE;
        SetCommState(handle, &dcb);
    }
    return std::make_unique<Win32Line>(handle, true);
}

}  // namespace devsim
