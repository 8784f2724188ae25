// Serial port device on POSIX termios: exclusive raw 8N1 open, one byte per read or
// write with poll-based time-outs, modem lines by ioctl, purge by tcflush. Rates
// outside the B-constants go through termios2 on Linux (termios2_linux.cpp).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

#include "platform/port_device.h"
#include "platform/port_path.h"
#include "termios2_linux.h"
#include "tty_system.h"

namespace platform {
namespace {

struct BaudRate {
    unsigned long bps;
    speed_t code;
};

#define VTX_BAUD(n) \
    { n, B##n }
const BaudRate kBaudRates[] = {
    VTX_BAUD(50),      VTX_BAUD(75),      VTX_BAUD(110),     VTX_BAUD(134),     VTX_BAUD(150),
    VTX_BAUD(200),     VTX_BAUD(300),     VTX_BAUD(600),     VTX_BAUD(1200),    VTX_BAUD(1800),
    VTX_BAUD(2400),    VTX_BAUD(4800),    VTX_BAUD(9600),    VTX_BAUD(19200),   VTX_BAUD(38400),
    VTX_BAUD(57600),   VTX_BAUD(115200),  VTX_BAUD(230400),
#ifdef __linux__
    VTX_BAUD(460800),  VTX_BAUD(500000),  VTX_BAUD(576000),  VTX_BAUD(921600),  VTX_BAUD(1000000),
    VTX_BAUD(1152000), VTX_BAUD(1500000), VTX_BAUD(2000000), VTX_BAUD(2500000), VTX_BAUD(3000000),
    VTX_BAUD(3500000), VTX_BAUD(4000000),
#endif
};
#undef VTX_BAUD

bool SpeedCode(unsigned long bps, speed_t* code) {
    for (const BaudRate& rate : kBaudRates) {
        if (rate.bps == bps) {
            *code = rate.code;
            return true;
        }
    }
    return false;
}

timespec Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

timespec After(timespec start, int ms) {
    start.tv_sec += ms / 1000;
    start.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (start.tv_nsec >= 1000000000L) {
        start.tv_sec += 1;
        start.tv_nsec -= 1000000000L;
    }
    return start;
}

// Milliseconds left until deadline, rounded up, 0 once it has passed.
int MsUntil(const timespec& deadline) {
    timespec now = Now();
    long long ns = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                   (deadline.tv_nsec - now.tv_nsec);
    if (ns <= 0) return 0;
    return static_cast<int>((ns + 999999) / 1000000);
}

// Waits until deadline; used when the device has gone away, so that a caller's
// polling loop still turns at the pace of the read time-out instead of spinning.
void SleepUntil(const timespec& deadline) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// Records why the open failed; false, for the caller to return.
bool Fail(OpenFailure& failure, vtx::PortError kind, int code) {
    failure.kind = kind;
    failure.systemCode = code;
    return false;
}

// The kind of a failed open(2) or flock(2).
vtx::PortError KindOfErrno(int code) {
    switch (code) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case ENOTDIR:
            return vtx::PortError::NotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return vtx::PortError::PermissionDenied;
        case EBUSY:
        case EWOULDBLOCK:
            return vtx::PortError::Busy;
        case ENOTTY:
        case EISDIR:  // a directory opens no line
            return vtx::PortError::NotSerial;
        default:
            return vtx::PortError::Io;
    }
}

class SystemTty : public TtySystem {
public:
    int Open(const std::string& path, int flags) override { return open(path.c_str(), flags); }
    int Close(int fd) override { return close(fd); }
    bool IsTerminal(int fd) override { return isatty(fd) == 1; }
    int Flock(int fd, int operation) override { return flock(fd, operation); }
    int Ioctl(int fd, unsigned long request, void* arg) override { return ioctl(fd, request, arg); }
    int GetAttr(int fd, termios* tio) override { return tcgetattr(fd, tio); }
    int SetAttr(int fd, const termios* tio) override { return tcsetattr(fd, TCSANOW, tio); }
    bool SetCustomSpeed(int fd, unsigned long baud) override { return SetTermios2Speed(fd, baud); }
    int Drain(int fd) override {
        int r;
        while ((r = tcdrain(fd)) != 0 && errno == EINTR) {
        }
        return r;
    }
};

SystemTty g_systemTty;
TtySystem* g_tty = &g_systemTty;

class PosixPortDevice : public PortDevice {
public:
    PosixPortDevice(TtySystem& tty, int fd) : m_tty(tty), m_fd(fd) {}
    ~PosixPortDevice() override {
        m_tty.Ioctl(m_fd, TIOCNXCL, nullptr);
        m_tty.Flock(m_fd, LOCK_UN);
        m_tty.Close(m_fd);
    }

    int ReadByte(int timeoutMs) override {
        const timespec deadline = After(Now(), timeoutMs);
        for (;;) {
            // Read first: a byte already waiting costs one request instead of two.
            unsigned char byte = 0;
            ssize_t n = read(m_fd, &byte, 1);
            if (n == 1) return byte;
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || errno != EAGAIN) break;  // hang-up (0 bytes) or error: gone
            pollfd pfd{m_fd, POLLIN, 0};
            int r = poll(&pfd, 1, MsUntil(deadline));
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) return -1;
            if (r < 0 || !(pfd.revents & POLLIN)) break;  // POLLHUP, POLLERR: gone
        }
        SleepUntil(deadline);
        return -1;
    }

    bool WriteByte(unsigned char value, int timeoutMs) override {
        const timespec deadline = After(Now(), timeoutMs);
        for (;;) {
            ssize_t n = write(m_fd, &value, 1);
            if (n == 1) return true;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return false;
            pollfd pfd{m_fd, POLLOUT, 0};
            int r = poll(&pfd, 1, MsUntil(deadline));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || !(pfd.revents & POLLOUT)) return false;
        }
    }

    void SetDtr(bool on) override { SetLines(TIOCM_DTR, on); }
    void SetRts(bool on) override { SetLines(TIOCM_RTS, on); }
    void Purge() override { tcflush(m_fd, TCIOFLUSH); }
    void PurgeInput() override { tcflush(m_fd, TCIFLUSH); }
    void DrainOutput() override { m_tty.Drain(m_fd); }
    vtx::PortError SetDriverRs485(const vtx::Rs485Settings& settings, int& systemCode) override;

    // A pty has no modem lines and answers ENOTTY: counted for whoever needs the line.
    void SetLines(int lines, bool on) {
        if (m_tty.Ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &lines) != 0) CountLineFailure();
    }

private:
    TtySystem& m_tty;
    int m_fd;
};

#if defined(__linux__) && defined(TIOCSRS485) && defined(SER_RS485_ENABLED)
// The driver's RS-485 settings are read, changed and written back, then read again:
// a driver without RS-485 support answers ENOTTY (a pty) or EINVAL, and one that
// cannot do the polarity or delays asked for adjusts them; both count as refused.
vtx::PortError PosixPortDevice::SetDriverRs485(const vtx::Rs485Settings& settings,
                                               int& systemCode) {
    systemCode = 0;
    serial_rs485 conf{};
    if (m_tty.Ioctl(m_fd, TIOCGRS485, &conf) != 0) {
        systemCode = errno;
        return vtx::PortError::Rs485Refused;
    }
    const bool on = settings.mode == vtx::Rs485Mode::Driver;
    if (on) {
        conf.flags |= SER_RS485_ENABLED;
        conf.flags &= ~static_cast<__u32>(SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND);
        conf.flags |= settings.rtsOnSend ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND;
        conf.delay_rts_before_send = static_cast<__u32>(settings.delayBeforeSendMs);
        conf.delay_rts_after_send = static_cast<__u32>(settings.delayAfterSendMs);
    } else {
        conf.flags &= ~static_cast<__u32>(SER_RS485_ENABLED);
    }
    if (m_tty.Ioctl(m_fd, TIOCSRS485, &conf) != 0) {
        systemCode = errno;
        return vtx::PortError::Rs485Refused;
    }
    serial_rs485 now{};
    if (m_tty.Ioctl(m_fd, TIOCGRS485, &now) != 0) {
        systemCode = errno;
        return vtx::PortError::Rs485Refused;
    }
    const bool enabled = (now.flags & SER_RS485_ENABLED) != 0;
    if (enabled != on) return vtx::PortError::Rs485Refused;
    if (!on) return vtx::PortError::None;
    const bool rtsOnSend = (now.flags & SER_RS485_RTS_ON_SEND) != 0;
    const bool rtsAfterSend = (now.flags & SER_RS485_RTS_AFTER_SEND) != 0;
    if (rtsOnSend != settings.rtsOnSend || rtsAfterSend == settings.rtsOnSend ||
        now.delay_rts_before_send != static_cast<__u32>(settings.delayBeforeSendMs) ||
        now.delay_rts_after_send != static_cast<__u32>(settings.delayAfterSendMs)) {
        // Leave the driver as it was rather than in a half-taken mode.
        now.flags &= ~static_cast<__u32>(SER_RS485_ENABLED);
        m_tty.Ioctl(m_fd, TIOCSRS485, &now);
        return vtx::PortError::Rs485Refused;
    }
    return vtx::PortError::None;
}
#else
// No RS-485 interface in this system's terminal driver.
vtx::PortError PosixPortDevice::SetDriverRs485(const vtx::Rs485Settings&, int& systemCode) {
    systemCode = ENOTTY;
    return vtx::PortError::Rs485Refused;
}
#endif

// Raw 8N1 at the given speed: no parity, no flow control of any kind, no byte
// translation, receiver on, modem status ignored, and no DTR drop on close. A rate
// outside the B-constants is set afterwards through termios2 where there is one.
// A driver that does not take the rate is told apart from a failed call.
bool ConfigureLine(TtySystem& tty, int fd, unsigned long baud, OpenFailure& failure) {
    speed_t speed = B0;
    const bool standard = SpeedCode(baud, &speed);
    termios tio{};
    if (tty.GetAttr(fd, &tio) != 0) return Fail(failure, vtx::PortError::Io, errno);
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | HUPCL);
#ifdef CIBAUD
    // A separate input speed left by an earlier termios2 rate would outlive the new
    // speed; without one the input follows the output speed.
    tio.c_cflag &= ~CIBAUD;
#endif
#ifdef CRTSCTS
    tio.c_cflag &= ~CRTSCTS;
#endif
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK);
    // With O_NONBLOCK, VMIN 1 makes an empty read fail with EAGAIN, so that a read
    // of 0 bytes means only that the device hung up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (standard && (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0))
        return Fail(failure, vtx::PortError::BaudRefused, 0);
    if (tty.SetAttr(fd, &tio) != 0) return Fail(failure, vtx::PortError::Io, errno);
    if (!standard) {
        if (tty.SetCustomSpeed(fd, baud)) return true;
        return Fail(failure, vtx::PortError::BaudRefused, 0);
    }
    // tcsetattr succeeds when any part took effect: check that the speed did.
    termios now{};
    if (tty.GetAttr(fd, &now) != 0) return Fail(failure, vtx::PortError::Io, errno);
    if (cfgetospeed(&now) == speed && cfgetispeed(&now) == speed) return true;
    return Fail(failure, vtx::PortError::BaudRefused, 0);
}

// Asks the driver to hand over received bytes at once (USB adapters otherwise hold
// them up to 16 ms). Drivers without the setting refuse; that is fine.
void RequestLowLatency(TtySystem& tty, int fd) {
#if defined(__linux__) && defined(TIOCGSERIAL) && defined(ASYNC_LOW_LATENCY)
    serial_struct serial{};
    if (tty.Ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        tty.Ioctl(fd, TIOCSSERIAL, &serial);
    }
#else
    (void)tty;
    (void)fd;
#endif
}

}  // namespace

std::string DefaultPortPath(int port) { return "/dev/ttyS" + std::to_string(port); }

TtySystem& CurrentTtySystem() { return *g_tty; }

void SetTtySystemForTest(TtySystem* system) { g_tty = system ? system : &g_systemTty; }

std::unique_ptr<PortDevice> OpenPortPath(const std::string& path, unsigned long baud,
                                         OpenFailure& failure) {
    if (baud == 0) {  // B0 would hang the line up
        Fail(failure, vtx::PortError::BaudRefused, 0);
        return nullptr;
    }
    TtySystem& tty = CurrentTtySystem();
    int fd = tty.Open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Fail(failure, KindOfErrno(errno), errno);
        return nullptr;
    }
    // The lock comes first, so that a port found busy is left to its owner with its
    // lines and settings as they are. TIOCEXCL alone does not stop root.
    if (tty.Flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        tty.Close(fd);
        Fail(failure, KindOfErrno(code), code);
        return nullptr;
    }
    // From here the device owns fd and releases it on failure. Only a terminal gets
    // the modem-line and line-discipline requests.
    auto device = std::make_unique<PosixPortDevice>(tty, fd);
    if (!tty.IsTerminal(fd)) {
        Fail(failure, vtx::PortError::NotSerial, ENOTTY);
        return nullptr;
    }
    // The kernel raised DTR and RTS in open(); drop them before any other set-up, so
    // that a device which resets on a DTR edge sees the shortest pulse this side can
    // make.
    device->SetLines(TIOCM_DTR | TIOCM_RTS, false);
    tty.Ioctl(fd, TIOCEXCL, nullptr);
    if (!ConfigureLine(tty, fd, baud, failure)) return nullptr;
    // A line that stood at speed 0 (hung up) gets DTR and RTS raised by the driver when
    // a speed is set: clear them once more.
    device->SetLines(TIOCM_DTR | TIOCM_RTS, false);
    RequestLowLatency(tty, fd);
    return device;
}

}  // namespace platform
