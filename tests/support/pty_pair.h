// A pseudo-terminal pair for serial tests: the slave path goes behind a port number
// (SetComPortPath), the test or a device simulator drives the master end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class PtyPair {
public:
    // Opens a master and its slave (raw mode). Throws std::runtime_error on failure.
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master() const { return m_master; }
    const std::string& slavePath() const { return m_slavePath; }

    // Writes all bytes to the master end (they arrive at the slave's reader).
    void Write(const std::vector<uint8_t>& bytes);
    // Reads from the master end until `count` bytes arrived or `timeoutMs` passed
    // with nothing new; returns what arrived.
    std::vector<uint8_t> Read(size_t count, int timeoutMs = 1000);
    // Everything the master end can read within timeoutMs of quiet.
    std::vector<uint8_t> ReadAvailable(int quietMs = 100);

private:
    int m_master = -1;
    int m_slaveKeepAlive = -1;         // keeps the master readable while no port is open
    [[maybe_unused]] int m_pair = -1;  // Windows: the linked port pair this object holds
    std::string m_slavePath;
};

}  // namespace testsupport
