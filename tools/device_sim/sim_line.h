// The simulator's end of the serial line: one implementation per platform
// (sim_line_posix.cpp, sim_line_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace devsim {

class SimLine {
public:
    SimLine() = default;
    SimLine(const SimLine&) = delete;
    SimLine& operator=(const SimLine&) = delete;
    virtual ~SimLine() = default;

    // One byte within timeoutMs; -1 when none came, after Wake, or when the line
    // failed (then only after the wait, so that callers never spin).
    virtual int ReadByte(int timeoutMs) = 0;
    // Makes a ReadByte waiting on another thread return soon; ClearWake undoes it.
    virtual void Wake() = 0;
    virtual void ClearWake() = 0;
    // Writes all bytes; false when the line is gone.
    virtual bool Write(const uint8_t* data, size_t size) = 0;
};

// Plays on fd, which stays the caller's. Throws std::runtime_error.
std::unique_ptr<SimLine> AttachLine(int fd);
// Opens path (a serial device or pty) raw at 38400 baud. Throws std::runtime_error.
std::unique_ptr<SimLine> OpenLine(const std::string& path);

}  // namespace devsim
