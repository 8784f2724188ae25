// Prints the CPU time one byte costs through CComPort over a pseudo-terminal
// (WriteByte, peer read and echo, ReadByte), beside the byte's time on the line.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vtx/comm.h>

#include <cstdio>

namespace {

double Seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time of one trivial system call, the floor under every byte-wise request.
double SyscallUs() {
    const int n = 100000;
    const double start = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < n; ++i) syscall(SYS_getppid);
    return (Seconds(CLOCK_PROCESS_CPUTIME_ID) - start) / n * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 20000;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("pseudo-terminal");
        return 1;
    }
    const int kPort = 60;
    SetComPortPath(kPort, ptsname(master));
    CComPort port(kPort, 38400);
    if (!port.PortOk()) {
        std::fprintf(stderr, "cannot open the pseudo-terminal as a port\n");
        return 1;
    }
    int lost = 0;
    const double cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double wall0 = Seconds(CLOCK_MONOTONIC);
    for (int i = 0; i < rounds; ++i) {
        port.WriteByte(i);
        unsigned char byte = 0;
        if (read(master, &byte, 1) != 1 || write(master, &byte, 1) != 1) return 1;
        if (port.ReadByte() != (i & 0xFF)) ++lost;
    }
    const double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    const double wall = Seconds(CLOCK_MONOTONIC) - wall0;
    const double lineUs = 10.0 / 38400 * 1e6;  // start + 8 data + stop bits
    const double cpuUs = cpu / rounds * 1e6;
    std::printf("bytes: %d (lost %d)\n", rounds, lost);
    std::printf("cpu per byte (write + peer echo + read): %.2f us\n", cpuUs);
    std::printf("wall per byte: %.2f us\n", wall / rounds * 1e6);
    std::printf("one byte on the line at 38400 8N1: %.1f us; cpu share: %.2f%% (goal < 1%%)\n",
                lineUs, cpuUs / lineUs * 100.0);
    // One byte through the port and its echo is at least four requests: the port's
    // write and read, the peer's read and write.
    const double floorUs = 4 * SyscallUs();
    std::printf("floor, four trivial system calls on this machine: %.2f us (%.2f%%)\n", floorUs,
                floorUs / lineUs * 100.0);
    close(master);
    return lost == 0 ? 0 : 1;
}
