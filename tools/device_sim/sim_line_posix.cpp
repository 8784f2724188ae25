// The simulator's line on POSIX: poll on the descriptor and on a wake-up pipe.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "sim_line.h"

namespace devsim {
namespace {

class PosixLine : public SimLine {
public:
    PosixLine(int fd, bool owned) : m_fd(fd), m_owned(owned) {
        if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            if (m_owned) close(m_fd);
            throw std::runtime_error("device simulator: cannot create its wake-up pipe");
        }
    }
    ~PosixLine() override {
        close(m_wake[0]);
        close(m_wake[1]);
        if (m_owned) close(m_fd);
    }

    int ReadByte(int timeoutMs) override {
        // A descriptor that was closed under the line is never polled again.
        if (m_closed) return WaitOnlyForWake(timeoutMs);
        for (;;) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            int ready = poll(fds, 2, timeoutMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0 || (fds[1].revents & POLLIN)) return -1;
            if (fds[0].revents & POLLNVAL) {
                m_closed = true;
                return WaitOnlyForWake(timeoutMs);
            }
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            uint8_t byte = 0;
            ssize_t n = read(m_fd, &byte, 1);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n == 1) return byte;
            // A pty master without a slave reports an error: wait as if nothing came.
            return WaitOnlyForWake(timeoutMs);
        }
    }

    void Wake() override {
        const char wake = 1;
        while (write(m_wake[1], &wake, 1) < 0 && errno == EINTR) {
        }
    }

    void ClearWake() override {
        char drain[16];
        while (read(m_wake[0], drain, sizeof drain) > 0) {
        }
    }

    bool Write(const uint8_t* data, size_t size) override {
        size_t done = 0;
        while (done < size) {
            ssize_t n = write(m_fd, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

private:
    // Waits up to timeoutMs for a wake-up only; -1.
    int WaitOnlyForWake(int timeoutMs) {
        pollfd wake{m_wake[0], POLLIN, 0};
        while (poll(&wake, 1, timeoutMs) < 0 && errno == EINTR) {
        }
        return -1;
    }

    int m_fd;
    bool m_owned;
    bool m_closed = false;     // the descriptor is no longer open (POLLNVAL)
    int m_wake[2] = {-1, -1};  // pipe that interrupts the thread's wait
};

}  // namespace

std::unique_ptr<SimLine> AttachLine(int fd) { return std::make_unique<PosixLine>(fd, false); }

std::unique_ptr<SimLine> OpenLine(const std::string& path) {
    // Without O_NONBLOCK the open of a serial device waits for carrier until CLOCAL is
    // set; it is cleared again once the line ignores the modem status.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error(path + ": cannot open: " + std::strerror(errno));
    auto fail = [&](const char* step) {
        const int code = errno;
        close(fd);
        return std::runtime_error(path + ": " + step + ": " + std::strerror(code));
    };
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) throw fail("not a serial line");
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    if (cfsetspeed(&tio, B38400) != 0) throw fail("cannot set 38400 baud");
    if (tcsetattr(fd, TCSANOW, &tio) != 0) throw fail("cannot set the line");
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw fail("cannot make the line blocking");
    return std::make_unique<PosixLine>(fd, true);
}

}  // namespace devsim
