// A pseudo-terminal line paced like a 38400-baud UART, between a host (the pty's slave
// side) and the device simulator (a socket pair), counting the bytes of both ways.
// Shared by the programming benchmarks.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

namespace bench {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// 38400 baud, 8N1: ten bit times per byte.
inline const Micros kByteMicros(1e6 * 10.0 / 38400.0);
inline const Clock::duration kByteTime = std::chrono::duration_cast<Clock::duration>(kByteMicros);

inline bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The host-to-device direction of the line: the pty delivers the host's bytes at
// once, so each byte is passed on to the simulator only when a 38400-baud UART would
// have finished sending it (one byte time after it was written or after the byte
// before it, whichever is later). The device-to-host direction is paced by the
// simulator itself. Counts the bytes of both directions.
class Line {
public:
    Line(int hostEnd, int deviceEnd) : m_host(hostEnd), m_device(deviceEnd) {
        m_toDevice = std::thread([this] { Carry(m_host, m_device, true, m_out); });
        m_toHost = std::thread([this] { Carry(m_device, m_host, false, m_in); });
    }
    ~Line() {
        m_stop = true;
        m_toDevice.join();
        m_toHost.join();
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    size_t BytesOut() const { return m_out; }
    size_t BytesIn() const { return m_in; }
    void ResetCounts() {
        m_out = 0;
        m_in = 0;
    }

private:
    void Carry(int from, int to, bool pace, std::atomic<size_t>& count) {
        Clock::time_point lineFree = Clock::now();
        while (!m_stop) {
            pollfd pfd{from, POLLIN, 0};
            int r = poll(&pfd, 1, 50);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) continue;
            uint8_t buf[512];
            ssize_t n = read(from, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return;
            const Clock::time_point written = Clock::now();
            for (ssize_t i = 0; i < n; ++i) {
                if (pace) {
                    lineFree = std::max(lineFree, written) + kByteTime;
                    std::this_thread::sleep_until(lineFree);
                }
                ++count;  // counted first: the reader may act on the byte at once
                if (!WriteAll(to, &buf[i], 1)) return;
            }
        }
    }

    int m_host;
    int m_device;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_out{0};
    std::atomic<size_t> m_in{0};
    std::thread m_toDevice;
    std::thread m_toHost;
};

}  // namespace bench
