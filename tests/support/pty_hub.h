// A multi-drop bus of simulated devices on one serial line, for tests: the library
// opens the slave of one pseudo-terminal (linePath), and every device simulator plays
// on the master of a pseudo-terminal pair of its own. A thread copies every byte of the
// line to every device and every device's bytes to the line as they come, so replies
// of two devices may follow each other or interleave as on a real bus. Header-only: it
// goes with whichever build of the simulator the test links.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device_sim.h"
#include "pty_pair.h"

namespace testsupport {

class PtyHub {
public:
    // Opens the line and `devices` device ends, each with a simulator (not started).
    // Throws std::runtime_error when a pseudo-terminal cannot be opened.
    explicit PtyHub(size_t devices) {
        for (size_t i = 0; i < devices; ++i) {
            auto drop = std::make_unique<Drop>();
            drop->hubEnd = open(drop->pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (drop->hubEnd < 0) throw std::runtime_error("cannot open a device's pty slave");
            drop->sim = std::make_unique<devsim::DeviceSimulator>(drop->pty.master());
            m_drops.push_back(std::move(drop));
        }
        m_thread = std::thread([this] { Carry(); });
    }
    // Stops the simulators, then the copying thread.
    ~PtyHub() {
        for (auto& drop : m_drops) drop->sim->Stop();
        m_stop = true;
        m_thread.join();
    }
    PtyHub(const PtyHub&) = delete;
    PtyHub& operator=(const PtyHub&) = delete;

    const std::string& linePath() const { return m_line.slavePath(); }
    size_t size() const { return m_drops.size(); }
    devsim::DeviceSimulator& sim(size_t i) { return *m_drops.at(i)->sim; }
    void StartAll() {
        for (auto& drop : m_drops) drop->sim->Start();
    }

private:
    struct Drop {
        PtyPair pty;  // the simulator plays on its master; the hub holds its slave
        int hubEnd = -1;
        std::unique_ptr<devsim::DeviceSimulator> sim;
        Drop() = default;
        Drop(const Drop&) = delete;
        Drop& operator=(const Drop&) = delete;
        ~Drop() {
            sim.reset();
            if (hubEnd >= 0) close(hubEnd);
        }
    };

    static void WriteAll(int fd, const uint8_t* data, size_t size) {
        while (size > 0) {
            const ssize_t n = write(fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the other end is gone: the bus loses the bytes
            data += n;
            size -= static_cast<size_t>(n);
        }
    }

    // Polls the line and every device; what one side says, the others hear.
    void Carry() {
        std::vector<pollfd> fds{{m_line.master(), POLLIN, 0}};
        for (auto& drop : m_drops) fds.push_back({drop->hubEnd, POLLIN, 0});
        while (!m_stop) {
            for (pollfd& fd : fds) fd.revents = 0;
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                uint8_t buf[256];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) continue;
                const auto count = static_cast<size_t>(n);
                if (i == 0) {
                    for (auto& drop : m_drops) WriteAll(drop->hubEnd, buf, count);
                } else {
                    WriteAll(m_line.master(), buf, count);
                }
            }
        }
    }

    PtyPair m_line;
    std::vector<std::unique_ptr<Drop>> m_drops;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace testsupport
