// Programs a 64 KiB flash image (256-byte pages) into the simulated device over a
// pseudo-terminal paced like a 38400-baud line: with the bare library loop, with one
// job of the programming engine (vtx::Programmer) and with `telvaro program`, and
// prints for each the time of the write phase as a ratio to the pure line time of the
// bytes sent and received in it. Both are timed
// alike from the line's side: from the arrival of the first page write to the arrival
// of the request that returns the device to work mode.
#include <sys/socket.h>
#include <unistd.h>
#include <vtx/pgmcomm.h>
#include <vtx/programmer.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "device_sim.h"
#include "paced_line.h"
#include "programming_mode.h"
#include "pty_pair.h"
#include "run_tool.h"

namespace {

using bench::Clock;
using bench::kByteMicros;
using bench::kByteTime;
using bench::Line;
using bench::Micros;

const unsigned kPageSize = 256;
const unsigned kPages = 256;
// Used by the library loop alone; the engine and the tool are given the pseudo-terminal's path.
const int kPort = 71;

// What the device saw of the write phase: when the first command 9 and the command 11
// arrived, and the line's byte counts at those moments.
struct Phase {
    // Held by the request hook while it fills the fields and by Measure while it reads them.
    std::mutex mutex;
    std::optional<Clock::time_point> start, end;
    // Totals of both directions; their difference is the traffic of the phase.
    size_t bytesAtStart = 0, bytesAtEnd = 0;
};

// Both times stay 0 when the phase was not seen from start to end, which is why lineSeconds is
// tested before each division.
struct Figures {
    double seconds = 0;
    double lineSeconds = 0;
    bool verified = false;
};

// Writes data records of 32 bytes, with an upper-address record at each 64 KiB boundary. The size
// must be a multiple of 32, because the inner loop reads a full record without checking the end.
std::string IntelHex(const std::vector<uint8_t>& data) {
    std::string text;
    char part[16];
    for (size_t at = 0; at < data.size(); at += 32) {
        if (at % 0x10000 == 0) {
            const unsigned segment = static_cast<unsigned>(at >> 16);
            std::snprintf(part, sizeof part, ":02000004%04X", segment);
            text += part;
            // The 6 is the record's length 2 plus its type 4. Segment 0 gives 0x100 - 6 = FA, so
            // the line reads :020000040000FA.
            std::snprintf(part, sizeof part, "%02X\n",
                          (0x100 - ((6 + (segment >> 8) + (segment & 0xFF)) & 0xFF)) & 0xFF);
            text += part;
        }
        const unsigned address = static_cast<unsigned>(at & 0xFFFF);
        // Starts with the length byte and both address bytes; the type is 0 and adds nothing.
        // Address 0x0120 gives 32 + 1 + 32 = 65.
        unsigned sum = 32 + (address >> 8) + (address & 0xFF);
        std::snprintf(part, sizeof part, ":20%04X00", address);
        text += part;
        for (size_t i = at; i < at + 32; ++i) {
            std::snprintf(part, sizeof part, "%02X", data[i]);
            text += part;
            sum += data[i];
        }
        // Makes all bytes of the record add up to a multiple of 256: a sum of 0x1A5 gives 5B. The
        // outer mask turns 0x100 into 00 when the low byte of the sum is zero.
        std::snprintf(part, sizeof part, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += part;
    }
    return text + ":00000001FF\n";
}

// One run against a fresh device in work mode; `host` does the programming.
template <typename Host>
Figures Measure(const std::vector<uint8_t>& image, Host host) {
    testsupport::PtyPair pty;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    const std::vector<uint8_t> record = devsim::ProgramInfoRecord(kPageSize, kPages, 512);
    // EnterProgrammingMode is not called here, so each host makes its own entry; that falls before
    // the first command 9 and is not timed.
    devsim::ProgrammingDevice device({}, 5, record);
    Phase phase;
    Figures figures;
    {
        devsim::DeviceSimulator sim(pair[0]);
        sim.SetBytePace(std::chrono::duration_cast<std::chrono::microseconds>(kByteTime));
        // The hook is installed before the line exists, so it captures this pointer by reference
        // and reads it at each request. It is set before sim.Start.
        Line* linePointer = nullptr;
        sim.SetRequestHook([&](const devsim::Request& request) {
            const Clock::time_point now = Clock::now();
            const Clock::time_point due = now + kByteTime;
            if (linePointer && (request.command == 9 || request.command == 11)) {
                std::lock_guard<std::mutex> lock(phase.mutex);
                // Line counts a byte before passing it on, so a request's own bytes are already in
                // the total. The difference thus leaves out the first page request and includes
                // the command 11 request, matching the span between the two arrival times.
                const size_t bytes = linePointer->BytesOut() + linePointer->BytesIn();
                // Later page writes are also command 9 and must not move the start.
                if (request.command == 9 && !phase.start) {
                    phase.start = now;
                    phase.bytesAtStart = bytes;
                } else if (request.command == 11 && phase.start && !phase.end) {
                    phase.end = now;
                    phase.bytesAtEnd = bytes;
                }
            }
            std::optional<devsim::Reply> reply = device.Handle(request);
            std::this_thread::sleep_until(due);
            return reply;
        });
        Line line(pty.master(), pair[1]);
        linePointer = &line;
        sim.Start();
        const bool ok = host(pty.slavePath());
        // Stopped before the phase and the flash are read, and while line, which the hook uses
        // through linePointer, still exists.
        sim.Stop();
        std::lock_guard<std::mutex> lock(phase.mutex);
        // A host that returns true without having sent command 11 leaves the times at 0, though
        // the flash may still verify.
        if (ok && phase.start && phase.end) {
            figures.seconds = std::chrono::duration<double>(*phase.end - *phase.start).count();
            // Microseconds per byte times bytes, then to seconds: 70,000 bytes come to about 18.23
            // s.
            figures.lineSeconds = kByteMicros.count() *
                                  static_cast<double>(phase.bytesAtEnd - phase.bytesAtStart) / 1e6;
        }
        figures.verified = ok && device.Flash() == image;
    }
    close(pair[0]);
    close(pair[1]);
    return figures;
}

void Print(const char* what, const Figures& figures) {
    std::printf("%-22s write phase %.3f s, line time %.3f s, ratio %.4f, %s\n", what,
                figures.seconds, figures.lineSeconds,
                figures.lineSeconds > 0 ? figures.seconds / figures.lineSeconds : 0.0,
                figures.verified ? "verified in the device" : "NOT VERIFIED");
}

}  // namespace

int main() {
    std::mt19937 random(2024);
    std::vector<uint8_t> image(kPageSize * kPages);
    for (uint8_t& b : image) b = static_cast<uint8_t>(random());
    char dir[] = "/tmp/telvaro-bench.XXXXXX";
    // mkdtemp writes the final name into dir, so dir is a modifiable array and hexPath is built
    // afterwards.
    if (!mkdtemp(dir)) return 1;
    const std::string hexPath = std::string(dir) + "/image.hex";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // tool opens it.
    std::ofstream(hexPath) << IntelHex(image);

    std::printf("64 KiB flash image, %u pages of %u bytes, line paced at 38400 baud\n", kPages,
                kPageSize);
    const Figures library = Measure(image, [&](const std::string& path) {
        SetComPortPath(kPort, path.c_str());
        bool ok;
        {
            // The inner scope destroys pgm before the port's path is reset.
            CPgmComm pgm(kPort);
            RP_GETINFO info{};
            ok = pgm.ConnectDirect(false, &info);
            for (unsigned page = 0; ok && page < kPages; ++page)
                ok = pgm.WriteFlashPage(static_cast<int>(page), &image[page * kPageSize]);
            // Returning to work mode gives Measure the end of its phase; it is skipped once a page
            // has failed, while Disconnect runs either way.
            ok = ok && pgm.ToWork();
            pgm.Disconnect();
        }
        SetComPortPath(kPort, nullptr);
        return ok;
    });
    Print("library loop", library);
    const Figures engine = Measure(image, [&](const std::string& path) {
        CPgmComm line(path);
        vtx::Programmer programmer(line);
        // One block that starts at address 0 and holds the whole image.
        const vtx::MemoryImage flash{{0, image}};
        const vtx::ProgramResult result =
            programmer.Run({vtx::EntryKind::Direct, -1}, &flash, nullptr, {});
        if (!result.ok()) std::fprintf(stderr, "engine: %s\n", vtx::Describe(result.error));
        return result.ok();
    });
    Print("vtx::Programmer job", engine);
    const Figures tool = Measure(image, [&](const std::string& path) {
        testsupport::ToolResult result = testsupport::RunTool(
            TELVARO_BIN, {"--port", path, "--quiet", "program", "--flash", hexPath});
        if (result.status != 0) std::fprintf(stderr, "telvaro: %s", result.err.c_str());
        return result.status == 0;
    });
    Print("telvaro program", tool);
    if (engine.lineSeconds > 0)
        std::printf("engine / line time    %.4f (goal <= 1.01)\n",
                    engine.seconds / engine.lineSeconds);
    if (library.lineSeconds > 0 && engine.lineSeconds > 0 && tool.lineSeconds > 0) {
        // Dividing ratios rather than seconds cancels differences in byte count: 1.02 for the tool
        // against 1.01 for the library prints 1.0099.
        const double a = library.seconds / library.lineSeconds;
        std::printf("engine / library ratio %.4f\n", engine.seconds / engine.lineSeconds / a);
        std::printf("tool / library ratio  %.4f (goal <= 1.01)\n",
                    tool.seconds / tool.lineSeconds / a);
    }
    unlink(hexPath.c_str());
    rmdir(dir);
    // The exit status depends on verification alone; a missed goal shows only in the printed
    // figures.
    return library.verified && engine.verified && tool.verified ? 0 : 1;
}
