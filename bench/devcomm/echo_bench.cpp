// Local echo's cost: the same flash image programmed through a pseudo-terminal paced
// like a 38400-baud line, once on a line that echoes (the simulator hands back each
// byte as it receives it, as a two-wire transceiver does) with the link's echo on, and
// once on a line without echo with it off. Prints both times and their ratio beside
// the line time of the echo bytes themselves.
#include <sys/socket.h>
#include <unistd.h>
#include <vtx/telvaro.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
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
using bench::Micros;

const unsigned kPageSize = 256;
const unsigned kPages = 64;
// CPgmComm reaches the pseudo-terminal through this number, so ProgramOnce sets its path before
// constructing pgm and resets it after pgm is gone.
const int kPort = 71;

// ok starts false, so a run that returns early, as when socketpair fails, counts as failed with
// error still None.
struct Outcome {
    bool ok = false;
    vtx::LinkError error = vtx::LinkError::None;  // of the exchange that failed
    Micros elapsed{0};
    size_t out = 0, in = 0;
};

Outcome ProgramOnce(bool echo, const std::vector<uint8_t>& image) {
    Outcome outcome;
    testsupport::PtyPair pty;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return outcome;
    SetComPortPath(kPort, pty.slavePath().c_str());
    const std::vector<uint8_t> record = devsim::ProgramInfoRecord(kPageSize, kPages, 512);
    // Declared before the simulator because the request hook holds a reference to it; the
    // simulator is destroyed first.
    devsim::ProgrammingDevice device({}, 5, record);
    device.EnterProgrammingMode();
    {
        devsim::DeviceSimulator sim(pair[0]);
        // The same flag goes to pgm.SetLocalEcho below, since the host's expectation of echo has
        // to match what the line does.
        sim.SetEcho(echo);
        sim.SetBytePace(std::chrono::duration_cast<std::chrono::microseconds>(kByteTime));
        sim.SetRequestHook([&device](const devsim::Request& request) {
            // Taken before Handle runs, so handling time counts toward the 260.4 us byte time
            // instead of being added to it.
            const Clock::time_point due = Clock::now() + kByteTime;
            std::optional<devsim::Reply> reply = device.Handle(request);
            std::this_thread::sleep_until(due);
            return reply;
        });
        sim.Start();
        // Leaving the scope destroys pgm, then line, whose destructor joins both carrying threads,
        // then sim; the socket ends are closed after that.
        bench::Line line(pty.master(), pair[1]);
        CPgmComm pgm(kPort);
        pgm.SetLocalEcho(echo);
        outcome.error = pgm.PortOk() ? vtx::LinkError::None : vtx::LinkError::NoPort;
        if (pgm.PortOk() && !pgm.PrgInfo()) outcome.error = pgm.LastError();
        if (outcome.error == vtx::LinkError::None) {
            // Leaves the PrgInfo exchange out of the byte counts, as start leaves it out of the
            // time.
            line.ResetCounts();
            const Clock::time_point start = Clock::now();
            outcome.ok = true;
            for (unsigned page = 0; outcome.ok && page < kPages; ++page)
                outcome.ok = pgm.WriteFlashPage(static_cast<int>(page), &image[page * kPageSize]);
            outcome.elapsed = Clock::now() - start;
            outcome.error = pgm.LastError();
            outcome.out = line.BytesOut();
            outcome.in = line.BytesIn();
            // Compared after elapsed is taken; a mismatch clears ok even when each page write
            // reported success.
            outcome.ok = outcome.ok && device.Flash() == image;
        }
    }
    SetComPortPath(kPort, nullptr);
    close(pair[0]);
    close(pair[1]);
    return outcome;
}

}  // namespace

int main() {
    // The fixed seed repeats the same bytes on each start of the benchmark, and both runs get this
    // one image.
    std::mt19937 random(2027);
    std::vector<uint8_t> image(kPageSize * kPages);
    for (uint8_t& b : image) b = static_cast<uint8_t>(random());

    const Outcome plain = ProgramOnce(false, image);
    const Outcome echoed = ProgramOnce(true, image);
    if (!plain.ok || !echoed.ok) {
        std::fprintf(stderr, "a run failed: without echo %s, with echo %s\n",
                     plain.ok ? "ok" : vtx::Describe(plain.error),
                     echoed.ok ? "ok" : vtx::Describe(echoed.error));
        return 1;
    }
    // With the same exchanges in both runs, the surplus of received bytes is the echo: 640 in
    // without it and 17,640 with it would give 17,000.
    const size_t echoBytes = echoed.in - plain.in;
    const Micros echoLine = kByteMicros * static_cast<double>(echoBytes);
    const Micros extra = echoed.elapsed - plain.elapsed;
    std::printf("flash image          %u pages x %u bytes, %u exchanges, verified both runs\n",
                kPages, kPageSize, 2 * kPages);
    std::printf("without echo         %.3f s (%zu bytes out, %zu in)\n",
                plain.elapsed.count() / 1e6, plain.out, plain.in);
    std::printf("echoing line, --echo %.3f s (%zu bytes out, %zu in, %zu of them echo)\n",
                echoed.elapsed.count() / 1e6, echoed.out, echoed.in, echoBytes);
    std::printf("ratio                %.4f\n", echoed.elapsed.count() / plain.elapsed.count());
    std::printf("extra time           %.3f s = %.0f us per exchange\n", extra.count() / 1e6,
                extra.count() / (2 * kPages));
    std::printf(
        "echo bytes' own time %.3f s at 38400 baud, if they took line time of their own "
        "(on a half-duplex line they arrive while the request is sent)\n",
        echoLine.count() / 1e6);
    // 0 means the echo added no time, 1 that it added as much as its bytes would take on the line
    // alone.
    std::printf("extra / echo time    %.3f (goal <= 1)\n", extra.count() / echoLine.count());
    return 0;
}
