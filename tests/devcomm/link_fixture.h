// Test fixture: a packet link on a pseudo-terminal whose master end a device
// simulator plays, plus a wait cursor that counts its calls.
#pragma once

#include <gtest/gtest.h>
#include <vtx/platform/app.h>
#include <vtx/telvaro.h>

#include <chrono>
#include <memory>

#include "device_sim.h"
#include "elapsed.h"
#include "pty_pair.h"

namespace devcommtest {

constexpr int kPort = 57;  // mapped to the pty's slave path

class CountingCursor : public platform::WaitCursor {
public:
    void Begin() override { ++begun; }
    void End() override { ++ended; }
    int begun = 0;
    int ended = 0;
};

// The simulator is started but plays no device until a test adds one.
class LinkOverPty : public ::testing::Test {
protected:
    LinkOverPty() : sim(pty.master()) {
        SetComPortPath(kPort, pty.slavePath().c_str());
        link = std::make_unique<CDvbComm>(kPort);
        app.SetWaitCursor(&cursor);
    }
    void SetUp() override {
        ASSERT_TRUE(link->PortOk());
        sim.Start();
    }
    void TearDown() override {
        sim.Stop();
        SetComPortPath(kPort, nullptr);
    }

    // Frames the simulator logged, as plain byte vectors.
    std::vector<std::vector<uint8_t>> Sent() const {
        std::vector<std::vector<uint8_t>> frames;
        for (const devsim::LoggedFrame& frame : sim.Frames()) frames.push_back(frame.bytes);
        return frames;
    }

    testsupport::PtyPair pty;
    devsim::DeviceSimulator sim;
    std::unique_ptr<CDvbComm> link;
    CWinApp app;
    CountingCursor cursor;
};

using testsupport::MsSince;

}  // namespace devcommtest
