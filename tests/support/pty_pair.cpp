// Pseudo-terminal pair for serial tests.
#include "pty_pair.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

PtyPair::PtyPair() {
    // The destructor does not run for a constructor that throws: close what is open.
    auto fail = [this](const char* what) {
        // Only the master needs closing: opening the slave is the last step that can call this,
        // and then there is no slave descriptor yet.
        if (m_master >= 0) close(m_master);
        throw std::runtime_error(what);
    };
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
        fail("cannot open a pseudo-terminal master");
    char name[128];
    if (ptsname_r(m_master, name, sizeof name) != 0) fail("cannot name the pseudo-terminal slave");
    m_slavePath = name;
    m_slaveKeepAlive = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slaveKeepAlive < 0) fail("cannot open the pseudo-terminal slave");
    // Raw mode stops the terminal from echoing, translating line ends or acting on control
    // characters, any of which would alter binary data.
    termios tio{};
    tcgetattr(m_slaveKeepAlive, &tio);
    cfmakeraw(&tio);
    tcsetattr(m_slaveKeepAlive, TCSANOW, &tio);
}

PtyPair::~PtyPair() {
    if (m_slaveKeepAlive >= 0) close(m_slaveKeepAlive);
    if (m_master >= 0) close(m_master);
}

void PtyPair::Write(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the data; the loop goes on from the first byte not yet
        // taken.
        ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write to the pseudo-terminal master failed");
        done += static_cast<size_t>(n);
    }
}

// The timeout starts anew with each poll, so it bounds the silence and not the whole call: at 1000
// ms, bytes coming every 900 ms keep it reading. A short result means silence or an error.
std::vector<uint8_t> PtyPair::Read(size_t count, int timeoutMs) {
    std::vector<uint8_t> out;
    while (out.size() < count) {
        pollfd pfd{m_master, POLLIN, 0};
        int r = poll(&pfd, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || !(pfd.revents & POLLIN)) break;
        uint8_t buf[256];
        // Never asks for more than is still missing, so later bytes stay for the next Read: for a
        // count of 300, at most 256 and then the rest.
        size_t want = count - out.size();
        ssize_t n = read(m_master, buf, want < sizeof buf ? want : sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// The count is out of reach, so only quietMs of silence or an error ends the read.
std::vector<uint8_t> PtyPair::ReadAvailable(int quietMs) { return Read(SIZE_MAX, quietMs); }

}  // namespace testsupport
