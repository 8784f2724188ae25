// Programs a 64 KiB flash image (256-byte pages) into the simulated device over a
// pseudo-terminal paced like a 38400-baud line, and prints the time taken as a ratio
// to the pure line time of every byte sent and received.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vtx/telvaro.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device_sim.h"
#include "paced_line.h"
#include "programming_mode.h"
#include "pty_pair.h"

namespace {

using bench::Clock;
using bench::kByteMicros;
using bench::kByteTime;
using bench::Line;
using bench::Micros;

const unsigned kPageSize = 256;
const unsigned kPages = 256;
const int kPort = 70;

}  // namespace

int main() {
    testsupport::PtyPair pty;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::perror("socketpair");
        return 1;
    }
    SetComPortPath(kPort, pty.slavePath().c_str());

    const std::vector<uint8_t> record = devsim::ProgramInfoRecord(kPageSize, kPages, 512);
    devsim::ProgrammingDevice device({}, 5, record);
    device.EnterProgrammingMode();
    int status = 1;
    {
        devsim::DeviceSimulator sim(pair[0]);
        // The simulator sends reply byte k at k byte times; the wait here is the first
        // byte's own time on the line.
        sim.SetBytePace(std::chrono::duration_cast<std::chrono::microseconds>(kByteTime));
        sim.SetRequestHook([&device](const devsim::Request& request) {
            const Clock::time_point due = Clock::now() + kByteTime;
            std::optional<devsim::Reply> reply = device.Handle(request);
            std::this_thread::sleep_until(due);
            return reply;
        });
        sim.Start();
        Line line(pty.master(), pair[1]);

        CPgmComm pgm(kPort);
        if (!pgm.PortOk() || !pgm.PrgInfo()) {
            std::fprintf(stderr, "no programming connection to the simulated device\n");
            return 1;
        }
        std::mt19937 random(2024);
        std::vector<uint8_t> image(kPageSize * kPages);
        for (uint8_t& b : image) b = static_cast<uint8_t>(random());

        // Only the page writes are timed; the command-8 exchange above is not counted.
        line.ResetCounts();
        const Clock::time_point start = Clock::now();
        for (unsigned page = 0; page < kPages; ++page) {
            if (!pgm.WriteFlashPage(static_cast<int>(page), &image[page * kPageSize])) {
                std::fprintf(stderr, "page %u failed\n", page);
                return 1;
            }
        }
        const Micros elapsed = Clock::now() - start;

        const bool verified = device.Flash() == image;
        const size_t out = line.BytesOut();
        const size_t in = line.BytesIn();
        const Micros lineTime = kByteMicros * static_cast<double>(out + in);
        std::printf("flash image       %u pages x %u bytes = %u KiB, %s\n", kPages, kPageSize,
                    kPages * kPageSize / 1024, verified ? "verified in the device" : "MISMATCH");
        std::printf("bytes on the line %zu out, %zu in, %u exchanges\n", out, in, 2 * kPages);
        std::printf("line time         %.3f s at 38400 baud\n", lineTime.count() / 1e6);
        std::printf("elapsed           %.3f s\n", elapsed.count() / 1e6);
        std::printf("ratio             %.4f (goal <= 1.05)\n", elapsed.count() / lineTime.count());
        std::printf("overhead          %.0f us per exchange\n",
                    (elapsed - lineTime).count() / (2 * kPages));
        status = verified ? 0 : 1;
    }
    SetComPortPath(kPort, nullptr);
    close(pair[0]);
    close(pair[1]);
    return status;
}
