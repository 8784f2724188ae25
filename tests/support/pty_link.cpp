// pty_link: linked pseudo-terminal pairs for the Windows tests under Wine. For each
// pair k it opens two pseudo-terminals, puts symbolic links DIR/port<k> and
// DIR/peer<k> on their slave ends, and copies every byte that arrives at one
// pair's master to the other's, so that what a program writes to the port end is
// read at the peer end and the other way round. Wine maps one COM port to each
// link; the test opens the port end as the library's port and plays the device
// on the peer end. The slave ends are kept open here, so a program closing a port
// never hangs the pair up. Runs until SIGTERM or SIGINT.
//   usage: pty_link DIR COUNT
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_quit = 0;
void OnSignal(int) { g_quit = 1; }

struct Pty {
    int master = -1;
    int slave = -1;  // kept open, never read
    std::string path;
};

bool OpenPty(Pty* pty) {
    pty->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (pty->master < 0 || grantpt(pty->master) != 0 || unlockpt(pty->master) != 0) return false;
    char name[128];
    if (ptsname_r(pty->master, name, sizeof name) != 0) return false;
    pty->path = name;
    pty->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty->slave < 0) return false;
    termios tio{};
    tcgetattr(pty->slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(pty->slave, TCSANOW, &tio);
    return true;
}

// Copies what is waiting at from to to; a full pty drops nothing, it waits.
void Copy(int from, int to) {
    unsigned char buf[4096];
    for (;;) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        ssize_t done = 0;
        while (done < n && !g_quit) {
            ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EAGAIN) {
                pollfd pfd{to, POLLOUT, 0};
                poll(&pfd, 1, 100);
                continue;
            }
            if (w <= 0) return;
            done += w;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pty_link DIR COUNT\n");
        return 64;
    }
    const std::string dir = argv[1];
    const int count = std::atoi(argv[2]);
    if (count < 1 || count > 16) {
        std::fprintf(stderr, "pty_link: COUNT must be 1 to 16\n");
        return 64;
    }
    std::vector<Pty> ports(static_cast<size_t>(count)), peers(static_cast<size_t>(count));
    for (int k = 0; k < count; ++k) {
        for (auto [pty, name] : {std::pair<Pty*, const char*>{&ports[k], "port"},
                                 std::pair<Pty*, const char*>{&peers[k], "peer"}}) {
            const std::string link = dir + "/" + name + std::to_string(k);
            if (!OpenPty(pty)) {
                std::perror("pty_link: pseudo-terminal");
                return 1;
            }
            unlink(link.c_str());
            if (symlink(pty->path.c_str(), link.c_str()) != 0) {
                std::perror(("pty_link: " + link).c_str());
                return 1;
            }
        }
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::printf("pty_link: %d pairs ready in %s\n", count, dir.c_str());
    std::fflush(stdout);

    std::vector<pollfd> fds;
    for (int k = 0; k < count; ++k) {
        fds.push_back({ports[k].master, POLLIN, 0});
        fds.push_back({peers[k].master, POLLIN, 0});
    }
    while (!g_quit) {
        int ready = poll(fds.data(), fds.size(), 200);
        if (ready < 0 && errno != EINTR) break;
        for (int k = 0; k < count && ready > 0; ++k) {
            if (fds[2 * k].revents & POLLIN) Copy(ports[k].master, peers[k].master);
            if (fds[2 * k + 1].revents & POLLIN) Copy(peers[k].master, ports[k].master);
        }
    }
    for (int k = 0; k < count; ++k) {
        for (const std::string name : {"port", "peer"})
            unlink((dir + "/" + name + std::to_string(k)).c_str());
    }
    return 0;
}
