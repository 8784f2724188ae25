// Shared pieces of the serial port tests: a port class that opens the protected
// members, and a fixture that puts a pseudo-terminal pair behind one port number.
#pragma once

#include <gtest/gtest.h>
#include <vtx/comm.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "elapsed.h"
#include "pty_pair.h"

namespace porttest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 40;  // never a real device: always mapped to a pty or a missing path

class TestPort : public CComPort {
public:
    using CComPort::CComPort;
    using CComPort::Flush;
    using CComPort::GetRxCrc;
    using CComPort::GetTxCrc;
    using CComPort::StartRxCrc;
    using CComPort::StartTxCrc;
};

// A pty behind kPort for the test's lifetime.
class PortTest : public ::testing::Test {
protected:
    PortTest() { SetComPortPath(kPort, pty.slavePath().c_str()); }
    ~PortTest() override { SetComPortPath(kPort, nullptr); }
    testsupport::PtyPair pty;
};

using testsupport::MsSince;

}  // namespace porttest
