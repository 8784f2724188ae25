// Opening a Windows communications device with the serial port's line settings;
// used by the port device, and by the tests that read the settings back.
#pragma once

#include <windows.h>

#include <string>

#include "platform/port_device.h"

namespace platform {
namespace win32 {

// Read time-outs set by the open: a read of one byte waits at most
// kReadTotalConstantMs + kReadTotalMultiplierMs = 20 ms.
constexpr DWORD kReadIntervalMs = 10;
constexpr DWORD kReadTotalMultiplierMs = 10;
constexpr DWORD kReadTotalConstantMs = 10;
// Bound of one write until the port device is told otherwise.
constexpr DWORD kWriteTotalConstantMs = 1000;
constexpr DWORD kQueueBytes = 10000;

// Opens path (for instance \\.\COM5) for synchronous reading and writing, share mode 0,
// and sets it up: DCB at baud, 8 data bits, no parity, 1 stop bit, binary, no flow
// control of any kind, no error character, NUL bytes kept, DTR and RTS not asserted;
// 10000-byte queues; the time-outs above. INVALID_HANDLE_VALUE when baud is 0, or the
// device is missing or busy, is not a communications device, refuses the settings, the
// queues or the time-outs; failure then says why. The caller owns the handle.
HANDLE OpenCommHandle(const std::string& path, unsigned long baud, OpenFailure& failure);

}  // namespace win32
}  // namespace platform
