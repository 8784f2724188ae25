// Programs the same 64 KiB flash image (256-byte pages) with one `telvaro program` run
// into N simulated devices on N pseudo-terminals (the argument, default 16), each
// paced like a 38400-baud line, and into 1 device alone, and prints the ratio of the
// two write phases. Timed from the lines' side: from the first page write that any
// device receives to the last request that returns a device to work mode, so the
// simulators' own work is not counted as the tool's.
// Usage: bench_telvaro_many [ports]   (1..64)
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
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
using bench::kByteTime;

const unsigned kPageSize = 256;
const unsigned kPages = 256;

// One device on its own paced line; notes when its first page write and its return
// to work mode arrive.
class Station {
public:
    Station() : m_device({}, 5, devsim::ProgramInfoRecord(kPageSize, kPages, 512)) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_pair) != 0) return;
        m_sim = std::make_unique<devsim::DeviceSimulator>(m_pair[0]);
        m_sim->SetBytePace(std::chrono::duration_cast<std::chrono::microseconds>(kByteTime));
        m_sim->SetRequestHook([this](const devsim::Request& request) {
            const Clock::time_point now = Clock::now();
            Note(request.command, now);
            std::optional<devsim::Reply> reply = m_device.Handle(request);
            std::this_thread::sleep_until(now + kByteTime);
            return reply;
        });
        m_line = std::make_unique<bench::Line>(m_pty.master(), m_pair[1]);
        m_sim->Start();
    }
    ~Station() {
        if (m_sim) m_sim->Stop();
        m_line.reset();
        m_sim.reset();
        close(m_pair[0]);
        close(m_pair[1]);
    }
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    const std::string& port() const { return m_pty.slavePath(); }
    std::vector<uint8_t> Flash() const { return m_device.Flash(); }
    std::optional<Clock::time_point> start() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_start;
    }
    std::optional<Clock::time_point> end() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_end;
    }

private:
    void Note(int command, Clock::time_point now) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (command == 9 && !m_start) m_start = now;
        if (command == 11 && m_start && !m_end) m_end = now;
    }

    testsupport::PtyPair m_pty;
    int m_pair[2] = {-1, -1};
    devsim::ProgrammingDevice m_device;  // outlives the simulator's thread
    std::unique_ptr<devsim::DeviceSimulator> m_sim;
    std::unique_ptr<bench::Line> m_line;
    std::mutex m_mutex;
    std::optional<Clock::time_point> m_start, m_end;
};

struct Figures {
    double seconds = 0;
    bool verified = false;
};

// The lines of text that name port.
std::string LinesNaming(const std::string& text, const std::string& port) {
    std::string found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find(port) != std::string::npos) found += "    " + line + "\n";
        start = end + 1;
    }
    return found;
}

// What a port that does not hold the image came to: the tool's words for it, and what
// the device saw and holds.
void PrintFailedPort(Station& station, const testsupport::ToolResult& result,
                     const std::vector<uint8_t>& expected) {
    const std::vector<uint8_t> flash = station.Flash();
    size_t pagesHeld = 0;
    for (size_t page = 0; page < kPages; ++page)
        pagesHeld +=
            std::equal(expected.begin() + page * kPageSize,
                       expected.begin() + (page + 1) * kPageSize, flash.begin() + page * kPageSize);
    std::fprintf(stderr,
                 "failed port %s: first page write %s, return to work %s, %zu of %u pages "
                 "hold the image\n%s",
                 station.port().c_str(), station.start() ? "seen" : "never seen",
                 station.end() ? "seen" : "never seen", pagesHeld, kPages,
                 LinesNaming(result.out + result.err, station.port()).c_str());
}

// One telvaro run on n fresh devices.
Figures Measure(size_t n, const std::string& image, const std::vector<uint8_t>& expected) {
    std::vector<std::unique_ptr<Station>> stations;
    for (size_t i = 0; i < n; ++i) stations.push_back(std::make_unique<Station>());
    std::vector<std::string> args;
    for (const auto& station : stations) args.insert(args.end(), {"--port", station->port()});
    args.insert(args.end(), {"--quiet", "program", "--flash", image});
    const testsupport::ToolResult result = testsupport::RunTool(TELVARO_BIN, args);
    if (result.status != 0)
        std::fprintf(stderr, "telvaro exited %d:\n%s", result.status, result.err.c_str());
    Figures figures;
    figures.verified = result.status == 0;
    std::optional<Clock::time_point> first, last;
    for (const auto& station : stations) {
        const auto start = station->start(), end = station->end();
        const bool held = start && end && station->Flash() == expected;
        if (!held) PrintFailedPort(*station, result, expected);
        figures.verified = figures.verified && held;
        if (!start || !end) continue;
        first = first ? std::min(*first, *start) : *start;
        last = last ? std::max(*last, *end) : *end;
    }
    if (first && last) figures.seconds = std::chrono::duration<double>(*last - *first).count();
    return figures;
}

void Print(const char* what, const Figures& figures) {
    std::printf("%-28s write phase %.3f s, %s\n", what, figures.seconds,
                figures.verified ? "verified in every device" : "NOT VERIFIED");
}

}  // namespace

int main(int argc, char** argv) {
    const long kMaxPorts = 64;
    long ports = 16;
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [ports]\n", argv[0]);
        return 2;
    }
    if (argc == 2) {
        char* end = nullptr;
        ports = std::strtol(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || ports < 1 || ports > kMaxPorts) {
            std::fprintf(stderr, "%s: the port count must be a number from 1 to %ld\n", argv[0],
                         kMaxPorts);
            return 2;
        }
    }
    std::mt19937 random(2025);
    std::vector<uint8_t> image(kPageSize * kPages);
    for (uint8_t& b : image) b = static_cast<uint8_t>(random());
    char dir[] = "/tmp/telvaro-bench.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string path = std::string(dir) + "/image.bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));

    std::printf("64 KiB flash image, %u pages of %u bytes, each line paced at 38400 baud\n", kPages,
                kPageSize);
    const Figures one = Measure(1, path, image);
    Print("telvaro program, 1 port", one);
    const Figures many = Measure(static_cast<size_t>(ports), path, image);
    const std::string label = "telvaro program, " + std::to_string(ports) + " ports";
    Print(label.c_str(), many);
    if (one.seconds > 0 && many.seconds > 0)
        std::printf("%ld ports / 1 port ratio  %.4f (goal <= 1.05)\n", ports,
                    many.seconds / one.seconds);
    unlink(path.c_str());
    rmdir(dir);
    return one.verified && many.verified ? 0 : 1;
}
