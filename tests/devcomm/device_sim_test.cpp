// The device simulator itself: reply framing, fault encodings and request checks,
// seen from the slave end of its pseudo-terminal.
#include "device_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "pty_pair.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Talks to the simulator with plain reads and writes on the slave end, so the tests see its raw
// bytes with no link code in between. The pty member must stay declared before sim, which is
// constructed from its master end and has to be destroyed first.
class DeviceSim : public ::testing::Test {
protected:
    DeviceSim() : sim(pty.master()) {
        m_slave = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~DeviceSim() override {
        // Stops the simulator before the slave end is closed under it.
        sim.Stop();
        if (m_slave >= 0) close(m_slave);
    }
    void SetUp() override {
        // Checked here because a fatal assertion cannot be used in a constructor; if the open
        // failed, the simulator is not started.
        ASSERT_GE(m_slave, 0);
        sim.Start();
    }

    // Sends a request (holding one frame start) and returns every byte that came back
    // once the simulator has dealt with it, so a slow simulator thread on a busy
    // machine cannot push its reply into the next exchange.
    Bytes Exchange(const Bytes& request, int quietMs = 150) {
        const size_t framesBefore = sim.Frames().size();
        for (size_t done = 0; done < request.size();) {
            ssize_t n = write(m_slave, request.data() + done, request.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // Even a frame that is cut off or has a bad checksum is logged, so this wait also ends for
        // requests that get no answer.
        EXPECT_TRUE(sim.WaitForFrames(framesBefore + 1, std::chrono::seconds(10)));
        EXPECT_TRUE(sim.WaitUntilAnswered(std::chrono::seconds(10)));
        Bytes reply;
        for (;;) {
            pollfd pfd{m_slave, POLLIN, 0};
            // Reading ends after quietMs without a byte. Each call therefore takes at least that
            // long, silence comes back as an empty vector, and quietMs must be larger than any gap
            // within a reply.
            int r = poll(&pfd, 1, quietMs);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            uint8_t buf[512];
            ssize_t n = read(m_slave, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            reply.insert(reply.end(), buf, buf + n);
        }
        return reply;
    }

    testsupport::PtyPair pty;
    devsim::DeviceSimulator sim;
    int m_slave = -1;
};

const Bytes kGetInfo5{0x71, 0x03, 0x05, 0x03, 0x7C};
const Bytes kPage0{0x71, 0x04, 0x05, 0x01, 0x00, 0x7B};
const Bytes kPage1{0x71, 0x04, 0x05, 0x01, 0x01, 0x7C};

TEST_F(DeviceSim, frames_state_pages_as_the_abc_example) {
    devsim::Device device;
    device.statePages = devsim::BuildStatePages({{"ABC", 5, {{3, 1}}}});
    sim.AddDevice(device);
    // The length byte counts payload and checksum: 2 header bytes, a 16-byte record and the end
    // marker are 19, plus 1 is 0x14. The checksum is the low byte of the sum from the length byte
    // on, here 0xE0.
    EXPECT_EQ(Exchange(kPage0), (Bytes{0x14, 0x02, 0x00, 0x41, 0x42, 0x43, 0, 0,    0,    0,   0,
                                       0,    0,    0,    0,    0,    0,    0, 0x05, 0xFF, 0xE0}));
    EXPECT_EQ(Exchange(kPage1), (Bytes{0x05, 0x00, 0x03, 0x01, 0xFF, 0x08}));
    EXPECT_EQ(Exchange({0x71, 0x04, 0x05, 0x01, 0x02, 0x7D}), Bytes{}) << "no page 2";
}

TEST_F(DeviceSim, encodes_each_fault_on_the_reply) {
    using devsim::FaultKind;
    devsim::Device device;
    device.info = {0x41};
    sim.AddDevice(device);
    // Built to be valid in itself: length 0xFF stands for 254 payload bytes and the checksum,
    // which comes to 0x82. Only its size makes it a fault.
    Bytes oversized{0xFF};
    unsigned sum = 0xFF;
    for (int i = 0; i < 254; ++i) oversized.push_back(static_cast<uint8_t>(i)), sum += i;
    oversized.push_back(static_cast<uint8_t>(sum));
    // All derive from the healthy reply 0x02, 0x41, 0x43. A wrong checksum is the right one plus
    // 1, a short reply lacks the checksum, and a zero length keeps the checksum of the original
    // length.
    const struct {
        FaultKind kind;
        Bytes reply;
    } cases[] = {
        {FaultKind::None, {0x02, 0x41, 0x43}},
        {FaultKind::Silent, {}},
        {FaultKind::WrongChecksum, {0x02, 0x41, 0x44}},
        {FaultKind::Oversized, oversized},
        {FaultKind::CutShort, {0x02, 0x41}},
        {FaultKind::ZeroLength, {0x00, 0x41, 0x43}},
        {FaultKind::GarbageBefore, {0xAA, 0x55, 0x13, 0x02, 0x41, 0x43}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        sim.ClearFaults();
        devsim::FaultRule rule{c.kind};
        // Lets the second exchange show that the rule expires and leaves the reply as it was.
        rule.times = 1;
        sim.AddFault(rule);
        EXPECT_EQ(Exchange(kGetInfo5), c.reply);
        EXPECT_EQ(Exchange(kGetInfo5), (Bytes{0x02, 0x41, 0x43})) << "fault used up";
    }
}

TEST_F(DeviceSim, paces_reply_bytes) {
    devsim::Device device;
    device.info = Bytes(39, 0);
    sim.AddDevice(device);
    sim.SetBytePace(std::chrono::microseconds(2600));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(kGetInfo5, 100).size(), 41u);
    // Exchange waits a further 100 ms of silence after the last byte, which is not part of the
    // reply and is taken off again. What remains must be at least 40 * 2.6 - 5 = 99 ms.
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count() -
                100;
    EXPECT_GE(ms, 40 * 2.6 - 5);  // 40 gaps between 41 bytes
}

TEST_F(DeviceSim, logs_every_frame_and_answers_only_correct_checksums) {
    devsim::Device device;
    device.info = {0x41};
    sim.AddDevice(device);
    // 0x33 comes before the frame start and is kept as a stray byte, outside the logged frame. The
    // right checksum would be 0x7C.
    EXPECT_EQ(Exchange({0x33, 0x71, 0x03, 0x05, 0x03, 0x7D}), Bytes{}) << "bad checksum";
    EXPECT_EQ(Exchange({0x71, 0x03, 0x06, 0x03, 0x7D}), Bytes{}) << "no device 6";
    // A correct frame for device 5 by way of relay 9. The device sits directly on the line, so the
    // route does not match and it stays silent.
    EXPECT_EQ(Exchange({0x71, 0x05, 0x09, 0x06, 0x05, 0x03, 0x8D}), Bytes{}) << "not behind 9";
    // The length announces two more bytes but only one follows, so the frame is logged as
    // incomplete once the simulator stops waiting for the rest.
    EXPECT_EQ(Exchange({0x71, 0x02, 0x05}, 400), Bytes{}) << "cut off";
    ASSERT_TRUE(sim.WaitForFrames(4, std::chrono::seconds(1)));
    std::vector<devsim::LoggedFrame> frames = sim.Frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].bytes, (Bytes{0x71, 0x03, 0x05, 0x03, 0x7D}));
    EXPECT_TRUE(frames[0].complete);
    EXPECT_FALSE(frames[0].checksumOk);
    EXPECT_TRUE(frames[1].checksumOk);
    EXPECT_TRUE(frames[2].checksumOk);
    EXPECT_FALSE(frames[3].complete);
    EXPECT_EQ(sim.StrayBytes(), Bytes{0x33});
}

TEST_F(DeviceSim, request_hook_sees_parsed_requests_first) {
    devsim::Device device;
    device.info = {0x41};
    sim.AddDevice(device);
    // The hook runs on the simulator's thread: what it saw is handed over under a lock.
    std::mutex seenMutex;
    devsim::Request seenByHook;
    sim.SetRequestHook([&](const devsim::Request& request) -> std::optional<devsim::Reply> {
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            seenByHook = request;
        }
        // The hook answers for address 0xFE, where no device exists; returning nullopt passes a
        // request on to the devices.
        if (request.command == 8) return devsim::Reply{false, {0x10, 0x20}};
        return std::nullopt;
    });
    EXPECT_EQ(Exchange({0x71, 0x08, 0x0C, 0x06, 0x09, 0x06, 0xFE, 0x08, 0xAA, 0x4A}),
              (Bytes{0x03, 0x10, 0x20, 0x33}));
    // Copied out under the lock before the next exchange, whose request also passes through the
    // hook and overwrites seenByHook.
    devsim::Request seen;
    {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen = seenByHook;
    }
    // The 0x06 after each relay address is consumed in parsing: 0x0C, 0x06, 0x09, 0x06 leaves the
    // two hops, nearest relay first.
    EXPECT_EQ(seen.hops, (Bytes{0x0C, 0x09}));
    EXPECT_EQ(seen.address, 0xFE);
    EXPECT_EQ(seen.command, 8);
    EXPECT_EQ(seen.payload, Bytes{0xAA});
    EXPECT_EQ(Exchange(kGetInfo5), (Bytes{0x02, 0x41, 0x43})) << "left to the device";
}

}  // namespace
