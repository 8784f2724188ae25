// Local echo: a line whose transceiver hands back every byte sent (devsim's echo)
// against the link with and without its echo setting; a garbled echo is a collision,
// a missing one is named as such.
#include <gtest/gtest.h>
#include <vtx/telvaro.h>

#include <chrono>
#include <thread>

#include "link_fixture.h"
#include "pgm_probe.h"

namespace {

using devcommtest::MsSince;

// The simulator starts only when the test has said whether the line echoes.
class LocalEcho : public devcommtest::LinkOverPty {
protected:
    void SetUp() override { ASSERT_TRUE(link->PortOk()); }
    void StartLine(bool echo, int collideRequest = 0) {
        sim.SetEcho(echo, collideRequest);
        devsim::Device device;
        device.address = 5;
        for (int i = 0; i < 40; ++i) device.info.push_back(static_cast<uint8_t>(i));
        device.statePages = devsim::BuildStatePages({{"TUNER", 5, {{3, 1}, {4, 2}}}});
        sim.AddDevice(device);
        sim.Start();
    }
};

TEST_F(LocalEcho, every_query_succeeds_on_an_echoing_line_with_echo_on) {
    StartLine(true);
    link->SetLocalEcho(true);
    EXPECT_TRUE(link->LocalEcho());
    RP_GETINFO info{};
    ASSERT_TRUE(link->GetInfo(5, &info)) << vtx::Describe(link->LastError());
    EXPECT_EQ(info.info[7], 7);
    CArray<CChip, CChip> chips;
    ASSERT_TRUE(link->GetState(5, chips)) << vtx::Describe(link->LastError());
    ASSERT_EQ(chips.GetSize(), 1);
    EXPECT_EQ(chips[0].m_nPorts, 2);
    ASSERT_TRUE(link->ChangeAddr(5, 9)) << vtx::Describe(link->LastError());
    EXPECT_TRUE(sim.FindDevice({}, 9).has_value());
    EXPECT_EQ(link->LastError(), vtx::LinkError::None);
}

TEST_F(LocalEcho, without_echo_on_the_link_reads_its_own_request_and_the_query_fails) {
    StartLine(true);
    RP_GETINFO info{};
    EXPECT_FALSE(link->GetInfo(5, &info));
    // The echoed start byte 0x71 is taken for a length byte: 112 bytes announced.
    EXPECT_EQ(link->LastError(), vtx::LinkError::ReplyTooLong);
    EXPECT_EQ(link->LastReplyLength(), 0x71u - 1);
}

TEST_F(LocalEcho, a_garbled_echo_is_a_collision_and_the_next_exchange_is_in_step_again) {
    StartLine(true, 2);
    link->SetLocalEcho(true);
    RP_GETINFO info{};
    ASSERT_TRUE(link->GetInfo(5, &info));
    EXPECT_FALSE(link->GetInfo(5, &info));
    EXPECT_EQ(link->LastError(), vtx::LinkError::Collision);
    EXPECT_STREQ(vtx::Token(link->LastError()), "collision");
    // The collided request's reply was read with it, so it does not answer the next.
    info = RP_GETINFO{};
    ASSERT_TRUE(link->GetInfo(5, &info)) << vtx::Describe(link->LastError());
    EXPECT_EQ(info.info[3], 3);
    EXPECT_EQ(sim.Frames().size(), 3u);
}

TEST_F(LocalEcho, echo_on_a_silent_line_that_does_not_echo_is_no_echo_after_a_quiet_gap) {
    sim.Start();  // no device, no echo
    link->SetLocalEcho(true);
    RP_GETINFO info{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link->GetInfo(5, &info));
    EXPECT_EQ(link->LastError(), vtx::LinkError::NoEcho);
    EXPECT_STREQ(vtx::Token(link->LastError()), "noEcho");
    // Known after the echo's quiet gap of 100 ms, not the reply deadline of 500 ms.
    EXPECT_LT(MsSince(start), 300.0);
}

// A USB adapter hands the echo back in two packets with a pause between them, shorter
// than the echo's quiet gap: the echo is whole and the reply after it is read.
TEST_F(LocalEcho, an_echo_in_two_packets_with_a_pause_inside_its_gap_is_whole) {
    const std::vector<uint8_t> request{0x71, 0x03, 0x05, 0x03, 0x7C};
    std::thread adapter([this, &request] {
        if (pty.Read(request.size()) != request) return;
        pty.Write({request.begin(), request.begin() + 2});
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        std::vector<uint8_t> rest(request.begin() + 2, request.end());
        const std::vector<uint8_t> reply = pgmtest::ReplyFrame({1, 2, 3});
        rest.insert(rest.end(), reply.begin(), reply.end());
        pty.Write(rest);
    });
    link->SetLocalEcho(true);
    RP_GETINFO info{};
    const bool answered = link->GetInfo(5, &info);
    adapter.join();
    ASSERT_TRUE(answered) << vtx::Token(link->LastError());
    EXPECT_EQ(link->LastReplyLength(), 3u);
    EXPECT_EQ(info.info[2], 3);
}

TEST_F(LocalEcho, echo_on_a_line_that_does_not_echo_takes_the_reply_for_a_garbled_echo) {
    StartLine(false);
    link->SetLocalEcho(true);
    RP_GETINFO info{};
    EXPECT_FALSE(link->GetInfo(5, &info));
    EXPECT_EQ(link->LastError(), vtx::LinkError::Collision);
}

TEST_F(LocalEcho, is_off_by_default_and_sends_the_same_bytes_either_way) {
    StartLine(true);
    EXPECT_FALSE(link->LocalEcho());
    link->SetLocalEcho(true);
    RP_GETINFO info{};
    ASSERT_TRUE(link->GetInfo(5, &info));
    ASSERT_EQ(sim.Frames().size(), 1u);
    EXPECT_EQ(sim.Frames()[0].bytes, (std::vector<uint8_t>{0x71, 0x03, 0x05, 0x03, 0x7C}));
}

}  // namespace
