// The system calls that opening and driving a serial device make on its descriptor,
// behind one interface, so that a test can stand in for a terminal driver and watch
// the modem lines and the order of the set-up (a pseudo-terminal has no modem lines).
// Internal to the comm library's POSIX side.
#pragma once

#include <termios.h>

#include <string>

namespace platform {

class TtySystem {
public:
    TtySystem() = default;
    TtySystem(const TtySystem&) = delete;
    TtySystem& operator=(const TtySystem&) = delete;
    virtual ~TtySystem() = default;

    virtual int Open(const std::string& path, int flags) = 0;
    virtual int Close(int fd) = 0;
    virtual bool IsTerminal(int fd) = 0;
    virtual int Flock(int fd, int operation) = 0;
    // TIOCEXCL, TIOCNXCL (arg null), TIOCMBIS, TIOCMBIC (arg: int line bits),
    // TIOCGSERIAL, TIOCSSERIAL, TIOCGRS485, TIOCSRS485 (arg: struct serial_rs485).
    virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual int GetAttr(int fd, termios* tio) = 0;
    virtual int SetAttr(int fd, const termios* tio) = 0;
    // A speed outside the B-constants (Linux termios2, BOTHER); true when the driver
    // took exactly that rate.
    virtual bool SetCustomSpeed(int fd, unsigned long baud) = 0;
    // Waits until the output has been transmitted (tcdrain).
    virtual int Drain(int fd) = 0;
};

// The system's own calls, unless a test installed a stand-in.
TtySystem& CurrentTtySystem();
// Test seam: null restores the system's own calls. Not thread-safe against ports
// being opened or closed at the same time.
void SetTtySystemForTest(TtySystem* system);

}  // namespace platform
