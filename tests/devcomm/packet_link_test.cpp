// Packet link: request frames and reply frames byte for byte over a pseudo-terminal
// whose master end the test drives directly.
#include <gtest/gtest.h>
#include <vtx/telvaro.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "link_fixture.h"
#include "pty_pair.h"

namespace {

using devcommtest::kPort;
using devcommtest::MsSince;
using Bytes = std::vector<uint8_t>;

// Wires a link to the slave end of a pseudo-terminal while the test holds the master end. No
// simulator runs here, so a reply is whatever bytes the test wrote to the master before calling
// ReadPack, and a request is checked by reading the master afterwards.
class PacketLink : public ::testing::Test {
protected:
    PacketLink() {
        // The path has to be mapped before the link is built, because the constructor opens the
        // port through that mapping.
        SetComPortPath(kPort, pty.slavePath().c_str());
        link = std::make_unique<CDvbComm>(kPort);
    }
    ~PacketLink() override { SetComPortPath(kPort, nullptr); }
    void SetUp() override { ASSERT_TRUE(link->PortOk()); }

    // Declared before the link, so it exists when the constructor asks for the slave path and is
    // destroyed only after the link.
    testsupport::PtyPair pty;
    std::unique_ptr<CDvbComm> link;
};

// One request and the exact bytes it must put on the line; relayCalls is replayed in order on an
// emptied path.
struct RequestCase {
    const char* name;
    std::vector<int> relayCalls;  // arguments of RelayThrough, in order
    uint8_t address, command;
    Bytes payload;
    Bytes expected;
};

TEST_F(PacketLink, writes_request_frames_with_relay_hops) {
    // A frame is 0x71, a length byte, a pair (hop, 6) per relay, address, command, payload and
    // checksum. The checksum is the low byte of the sum of all before it, start byte included:
    // 0x71 + 0x03 + 0x05 + 0x03 = 0x7C. Hop 300 is 0x12C, so 0x2C goes out.
    const RequestCase cases[] = {
        {"direct", {}, 5, 3, {}, {0x71, 0x03, 0x05, 0x03, 0x7C}},
        {"one hop", {9}, 5, 3, {}, {0x71, 0x05, 0x09, 0x06, 0x05, 0x03, 0x8D}},
        {"last hop first",
         {9, 12},
         5,
         3,
         {},
         {0x71, 0x07, 0x0C, 0x06, 0x09, 0x06, 0x05, 0x03, 0xA1}},
        {"payload byte", {}, 5, 4, {7}, {0x71, 0x04, 0x05, 0x04, 0x07, 0x85}},
        {"hop keeps low 8 bits", {300}, 5, 3, {}, {0x71, 0x05, 0x2C, 0x06, 0x05, 0x03, 0xB0}},
        {"negative hop empties the path", {9, 12, -1}, 5, 3, {}, {0x71, 0x03, 0x05, 0x03, 0x7C}},
        {"state page 1", {}, 5, 1, {1}, {0x71, 0x04, 0x05, 0x01, 0x01, 0x7C}},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one link, and hops accumulate from call to call; -1 empties the path
        // left by the case before.
        link->RelayThrough(-1);
        for (int hop : c.relayCalls) link->RelayThrough(hop);
        Bytes payload = c.payload;
        link->WritePack(c.address, c.command, payload.empty() ? nullptr : payload.data(),
                        static_cast<unsigned>(payload.size()));
        // Asking for one byte more than expected makes a surplus byte show up as a mismatch.
        EXPECT_EQ(pty.Read(c.expected.size() + 1, 100), c.expected);
    }
}

// The length byte counts n + 2h + 3 and holds at most 255.
TEST_F(PacketLink, request_too_long_for_its_length_byte_is_not_sent_and_the_exchange_fails) {
    // Pairs on either side of the limit: 252 + 0 + 3 and 248 + 4 + 3 both give 255 and go out, one
    // payload byte more gives 256 and does not. With 127 hops the path alone is too long: 254 + 3
    // = 257.
    const struct {
        int hops;
        unsigned int payload;
        bool sent;
    } cases[] = {{0, 252, true}, {0, 253, false}, {2, 248, true}, {2, 249, false}, {127, 0, false}};
    Bytes data(300, 0x11);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hops << " hops, " << c.payload << " bytes");
        link->RelayThrough(-1);
        for (int h = 0; h < c.hops; ++h) link->RelayThrough(h + 1);
        link->WritePack(5, 9, data.data(), c.payload);
        Bytes line = pty.ReadAvailable(100);
        if (c.sent) {
            // The length byte does not count the start byte or itself, hence 5 where the length
            // formula has 3.
            ASSERT_EQ(line.size(), c.payload + 2u * c.hops + 5u);
            EXPECT_EQ(line[1], 0xFF);
            unsigned sum = 0;
            for (size_t i = 0; i + 1 < line.size(); ++i) sum += line[i];
            EXPECT_EQ(line.back(), sum & 0xFF);
        } else {
            EXPECT_TRUE(line.empty());
            // Even a reply already waiting on the line is not taken for the request's.
            pty.Write({0x01, 0x01});
            // 77 is a marker: a ReadPack that fails before reading a length byte must leave the
            // caller's variable as it was.
            unsigned int length = 77;
            auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(link->ReadPack(nullptr, 0, length, 500));
            EXPECT_LT(MsSince(start), 250);
            EXPECT_EQ(length, 77u);
            // The two bytes form a valid bare acknowledgement, so finding both still here proves
            // ReadPack took nothing. Reading them also empties the line for the next case.
            EXPECT_EQ(link->ReadByte(), 0x01);
            EXPECT_EQ(link->ReadByte(), 0x01);
        }
    }
}

// A reply put on the line, the buffer capacity offered for it, and what ReadPack must return,
// store and leave unread.
struct ReplyCase {
    const char* name;
    Bytes reply;
    unsigned int capacity;
    int hops;
    bool ok;
    unsigned int length;
    int firstByte;  // buffer[0] afterwards (0xEE: untouched)
    int nextByte;   // first byte left on the line after the trailer D0 D1 D2 D3
};

TEST_F(PacketLink, reads_reply_frames) {
    // The length byte is payload size plus one, and the checksum covers it: 0x02 + 0x41 = 0x43. A
    // payload over the capacity is discarded without touching the buffer, yet its size is
    // reported. That drain takes one further byte per hop, so with two hops D0 and D1 go too and
    // D2 is next.
    const ReplyCase cases[] = {
        {"bare acknowledgement", {0x01, 0x01}, 0, 0, true, 0, 0xEE, 0xD0},
        {"one payload byte", {0x02, 0x41, 0x43}, 1, 0, true, 1, 0x41, 0xD0},
        {"checksum mismatch", {0x02, 0x41, 0x44}, 1, 0, false, 1, 0x41, 0xD0},
        {"oversize drained, no hops", {0x03, 0x41, 0x42, 0x86}, 1, 0, false, 2, 0xEE, 0xD0},
        {"oversize drained, two hops", {0x03, 0x41, 0x42, 0x86}, 1, 2, false, 2, 0xEE, 0xD2},
        {"length byte 0 rejected at once", {0x00}, 40, 0, false, 0, 0xEE, 0xD0},
        {"payload fills the capacity", {0x03, 0x41, 0x42, 0x86}, 2, 0, true, 2, 0x41, 0xD0},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        link->RelayThrough(-1);
        for (int h = 0; h < c.hops; ++h) link->RelayThrough(20 + h);
        Bytes line = c.reply;
        line.insert(line.end(), {0xD0, 0xD1, 0xD2, 0xD3});
        pty.Write(line);
        unsigned char buffer[64];
        // The 0xEE fill shows both an untouched buffer and a write past the capacity; the largest
        // capacity, 40, keeps the index checked below inside the 64 bytes.
        std::fill(std::begin(buffer), std::end(buffer), 0xEE);
        unsigned int length = 12345;
        EXPECT_EQ(link->ReadPack(c.capacity ? buffer : nullptr, c.capacity, length, 500), c.ok);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(buffer[0], c.firstByte);
        EXPECT_EQ(buffer[c.capacity], 0xEE) << "wrote past the capacity";
        EXPECT_EQ(link->ReadByte(), c.nextByte);
        pty.ReadAvailable(0);
        // Uses up what is left of the trailer, which would otherwise be read as the next case's
        // reply.
        while (link->ReadByte() >= 0) {
        }
    }
}

TEST_F(PacketLink, reply_that_never_starts_fails_after_the_deadline_with_length_untouched) {
    unsigned int length = 12345;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link->ReadPack(nullptr, 0, length, 300));
    double ms = MsSince(start);
    EXPECT_EQ(length, 12345u);
    EXPECT_GE(ms, 295);
    EXPECT_LT(ms, 300 + 250);
}

// The deadline is what was asked, to the millisecond, not rounded up to the port's
// 20 ms byte wait (25 ms cost 40, 1 ms cost 20). The fastest of a few tries, since a
// busy machine only ever adds time.
TEST_F(PacketLink, reply_deadline_is_kept_to_the_millisecond) {
    // None of these is a multiple of 20, so rounding up would be caught each time: 1 and 5 would
    // take 20 ms, 25 would take 40 and 45 would take 60, all beyond the 10 ms allowance.
    for (int deadline : {1, 5, 25, 45}) {
        double fastest = 1e9;
        for (int attempt = 0; attempt < 5; ++attempt) {
            unsigned int length = 0;
            auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(link->ReadPack(nullptr, 0, length, deadline));
            fastest = std::min(fastest, MsSince(start));
        }
        EXPECT_GE(fastest, deadline - 0.5) << deadline;
        EXPECT_LT(fastest, deadline + 10) << deadline;
    }
}

TEST_F(PacketLink, reply_cut_short_fails_after_one_byte_time_out) {
    // The first announces one payload byte and lacks the checksum; the second announces three and
    // delivers one.
    const Bytes cuts[] = {{0x02, 0x41}, {0x04, 0x41}};  // checksum missing; payload short
    for (const Bytes& cut : cuts) {
        pty.Write(cut);
        unsigned char buffer[8] = {};
        unsigned int length = 0;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(link->ReadPack(buffer, sizeof buffer, length, 500));
        // The 500 ms deadline covers the wait for a reply to start; once it has started, a missing
        // byte ends the read sooner.
        EXPECT_LT(MsSince(start), 250);
        // The length is the announced one, not the count received: 3 for the second cut, though
        // only buffer[0] was filled.
        EXPECT_EQ(length, cut[0] - 1u);
        EXPECT_EQ(buffer[0], 0x41);
    }
}

TEST_F(PacketLink, new_link_has_no_connection_and_no_hops) {
    EXPECT_FALSE(link->ConnectOk());
    link->WritePack(5, 3, nullptr, 0);
    EXPECT_EQ(pty.Read(5, 100), (Bytes{0x71, 0x03, 0x05, 0x03, 0x7C}));
}

// Without a port every exchange fails at once (no spinning until a deadline), and the
// record says why, for the packet link and for each query built on it.
TEST(PacketLinkWithoutPort, every_exchange_fails_at_once_saying_there_is_no_port) {
    SetComPortPath(kPort, "/nonexistent/tty");
    CDvbComm link(kPort);
    // The mapping matters only while the link is being constructed, so it can be removed before
    // the checks.
    SetComPortPath(kPort, nullptr);
    EXPECT_FALSE(link.PortOk());
    EXPECT_EQ(link.OpenError(), vtx::PortError::NotFound);
    struct Step {
        const char* what;
        std::function<bool()> call;
    };
    RP_GETINFO info{};
    CArray<CChip, CChip> chips;
    const Step steps[] = {
        {"ReadPack",
         [&] {
             // The write's failure is not reported here; it surfaces through the ReadPack that
             // follows, which must not use its 2000 ms.
             link.WritePack(5, 3, nullptr, 0);
             unsigned int length = 9;
             return link.ReadPack(nullptr, 0, length, 2000);
         }},
        {"GetInfo", [&] { return link.GetInfo(5, &info); }},
        {"GetState", [&] { return link.GetState(5, chips); }},
        {"ChangeAddr", [&] { return link.ChangeAddr(5, 6); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(step.call());
        EXPECT_LT(MsSince(start), 300) << "waited for a reply that cannot come";
        EXPECT_EQ(link.LastError(), vtx::LinkError::NoPort);
    }
}

}  // namespace
