// CComPort against a pseudo-terminal pair: the test drives the peer (master) end.
// Under Wine the pair is two linked COM ports (tests/support/pty_pair_win32.cpp).
#include <gtest/gtest.h>
#include <vtx/comm.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "port_fixture.h"

namespace {

using porttest::Bytes;
using porttest::kPort;
using porttest::MsSince;
using porttest::PortTest;
using porttest::TestPort;
using Clock = porttest::Clock;

// Each case gets a freshly opened port, runs its write calls, then compares the bytes at the peer
// and the transmit checksum. The checksum expected is the sum of the bytes modulo 256: 0x71 + 0x05
// = 0x76, and 0x80 + 0x80 = 0x100 leaves 0x00. A value too wide for its call is cut down before it
// is sent and summed, so the word 0x11234 goes out as 0x34, 0x12.
TEST_F(PortTest, writes_reach_the_peer_and_the_transmit_checksum) {
    struct Case {
        const char* what;
        std::function<void(TestPort&)> write;
        Bytes line;
        int crc;
    };
    const std::vector<Case> cases = {
        {"0x71 then 0x05",
         [](TestPort& p) { p.WriteByte(0x71), p.WriteByte(0x05); },
         {0x71, 0x05},
         0x76},
        {"0x80 twice",
         [](TestPort& p) { p.WriteByte(0x80), p.WriteByte(0x80); },
         {0x80, 0x80},
         0x00},
        {"0x1FF sends 0xFF", [](TestPort& p) { p.WriteByte(0x1FF); }, {0xFF}, 0xFF},
        {"-1 sends 0xFF", [](TestPort& p) { p.WriteByte(-1); }, {0xFF}, 0xFF},
        {"word with bit 16", [](TestPort& p) { p.WriteWord(0x11234); }, {0x34, 0x12}, 0x46},
        {"buffer",
         [](TestPort& p) {
             // The sum is 0x111, so the carry is dropped and 0x11 remains.
             unsigned char buf[] = {0x01, 0xF0, 0x20};
             p.WriteBuf(buf, 3);
         },
         {0x01, 0xF0, 0x20},
         0x11},
        {"empty and negative buffers",
         [](TestPort& p) {
             // A count of zero or less must neither send the byte nor add it to the checksum.
             unsigned char buf[] = {0x01};
             p.WriteBuf(buf, 0);
             p.WriteBuf(buf, -1);
         },
         {},
         0x00},
        // Control characters pass untranslated: no XON/XOFF, no CR/LF mapping.
        {"raw bytes",
         [](TestPort& p) {
             // A terminal in its usual mode would act on 0x03, 0x04 and 0x7F, and the zero in the
             // middle shows that the count, not a terminator, ends the buffer.
             unsigned char buf[] = {0x11, 0x13, 0x0A, 0x0D, 0x00, 0x03, 0x7F, 0x04};
             p.WriteBuf(buf, 8);
         },
         {0x11, 0x13, 0x0A, 0x0D, 0x00, 0x03, 0x7F, 0x04},
         0xC1},
    };
    for (const Case& c : cases) {
        TestPort port(kPort, 38400);
        ASSERT_TRUE(port.PortOk()) << c.what;
        EXPECT_EQ(port.GetTxCrc(), 0);
        c.write(port);
        // Comparing everything that was collected, not a fixed number of bytes, also catches
        // surplus output and lets a case expect none.
        EXPECT_EQ(pty.ReadAvailable(50), c.line) << c.what;
        EXPECT_EQ(port.GetTxCrc(), c.crc) << c.what;
    }
}

// The receive checksum is also a sum modulo 256, and it counts bytes as they are consumed, even
// when the call as a whole fails. A word arrives low byte first. If only 0x34 comes, ReadWord
// returns -1, yet the checksum is 0x34.
TEST_F(PortTest, reads_return_what_the_peer_sent_and_feed_the_receive_checksum) {
    struct Case {
        const char* what;
        Bytes peer;
        // Bytes, the -1 of a failed read and bool results share one int vector, where true
        // compares as 1 and false as 0.
        std::function<std::vector<int>(TestPort&)> read;
        std::vector<int> results;
        int crc;
    };
    const std::vector<Case> cases = {
        {"bytes",
         {0x71, 0x05},
         [](TestPort& p) {
             // A braced list is evaluated from left to right, so the reads happen in the order
             // written. The third finds no input and gives -1.
             return std::vector<int>{p.ReadByte(), p.ReadByte(), p.ReadByte()};
         },
         {0x71, 0x05, -1},
         0x76},
        {"raw bytes",
         {0x11, 0x13, 0x0D, 0x00, 0x03, 0xFF},
         [](TestPort& p) {
             std::vector<int> got;
             // The last byte, 0xFF, must come back as 255 and not be confused with the -1 of a
             // time-out.
             for (int i = 0; i < 6; ++i) got.push_back(p.ReadByte());
             return got;
         },
         {0x11, 0x13, 0x0D, 0x00, 0x03, 0xFF},
         0x33},
        {"word",
         {0x34, 0x12},
         [](TestPort& p) { return std::vector<int>{p.ReadWord()}; },
         {0x1234},
         0x46},
        {"word with one byte",
         {0x34},
         [](TestPort& p) { return std::vector<int>{p.ReadWord()}; },
         {-1},
         0x34},
        {"buffer short by one",
         {0xA1, 0xB2},
         [](TestPort& p) {
             // The 0xEE filler shows which elements were written. Two bytes arrive for three
             // requested: the call fails but stores both, leaves the third element alone and sums
             // 0xA1 + 0xB2 = 0x153 to 0x53.
             unsigned char buf[3] = {0xEE, 0xEE, 0xEE};
             bool ok = p.ReadBuf(buf, 3);
             return std::vector<int>{ok, buf[0], buf[1], buf[2]};
         },
         {false, 0xA1, 0xB2, 0xEE},
         0x53},
        {"full buffer",
         {1, 2, 3},
         [](TestPort& p) {
             unsigned char buf[3] = {};
             bool ok = p.ReadBuf(buf, 3);
             return std::vector<int>{ok, buf[0], buf[1], buf[2]};
         },
         {true, 1, 2, 3},
         6},
        {"zero and negative counts leave input waiting",
         {0x42},
         [](TestPort& p) {
             // A zero count succeeds and a negative one fails, but neither takes the waiting 0x42,
             // which the last ReadByte still gets.
             unsigned char buf[1] = {0xEE};
             bool zero = p.ReadBuf(buf, 0);
             bool negative = p.ReadBuf(buf, -1);
             return std::vector<int>{zero, negative, buf[0], p.ReadByte()};
         },
         {true, false, 0xEE, 0x42},
         0x42},
        {"restarted checksum keeps the data",
         {0x10, 0x20},
         [](TestPort& p) {
             int first = p.ReadByte();
             // Restarting clears only the sum. The second byte is still readable, and the final
             // checksum is 0x20 instead of 0x30.
             p.StartRxCrc();
             int crc = p.GetRxCrc();
             return std::vector<int>{first, crc, p.ReadByte()};
         },
         {0x10, 0, 0x20},
         0x20},
    };
    for (const Case& c : cases) {
        TestPort port(kPort, 38400);
        ASSERT_TRUE(port.PortOk()) << c.what;
        pty.Write(c.peer);
        EXPECT_EQ(c.read(port), c.results) << c.what;
        EXPECT_EQ(port.GetRxCrc(), c.crc) << c.what;
    }
}

TEST_F(PortTest, read_times_out_after_about_20_ms) {
    TestPort port(kPort, 38400);
    ASSERT_TRUE(port.PortOk());
    const auto start = Clock::now();
    EXPECT_EQ(port.ReadByte(), -1);
    const double ms = MsSince(start);
    // The lower bound leaves a little slack under 20 ms for timing granularity; the upper one is
    // wide so that a busy machine does not fail the test.
    EXPECT_GE(ms, 19.0);
    EXPECT_LT(ms, 1000.0);
    // Adding the -1 of the time-out would have left 0xFF here.
    EXPECT_EQ(port.GetRxCrc(), 0);
}

TEST_F(PortTest, flush_drops_input_not_yet_read) {
    TestPort port(kPort, 38400);
    ASSERT_TRUE(port.PortOk());
    pty.Write({0x42, 0x43});
    // The bytes need time to reach the port's input. If Flush ran before they arrived, the next
    // read would return 0x42.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port.Flush();
    EXPECT_EQ(port.ReadByte(), -1);
    pty.Write({0x44});
    EXPECT_EQ(port.ReadByte(), 0x44);
    // Only the byte that was read counts; with the two flushed ones the sum would be 0xC9.
    EXPECT_EQ(port.GetRxCrc(), 0x44);
}

TEST_F(PortTest, failed_opens_leave_the_no_port_state) {
    namespace fs = std::filesystem;
    // An ordinary file exists and can be opened, which separates NotSerial from NotFound.
    const fs::path file = fs::temp_directory_path() / "vtx-not-a-port.txt";
    std::ofstream(file) << "not a port";
    struct Case {
        const char* what;
        int port;
        std::string path;  // put behind the port unless empty
        unsigned long baud;
        vtx::PortError kind;
    };
    const std::vector<Case> cases = {
        {"missing device", kPort + 1, "/nonexistent/vtx-port", 38400, vtx::PortError::NotFound},
        {"not a serial device", kPort + 1, file.string(), 38400, vtx::PortError::NotSerial},
        {"baud 0 (hang-up)", kPort, "", 0, vtx::PortError::BaudRefused},
        {"port -1 names COM0:", -1, "", 38400, vtx::PortError::NotFound},
    };
    for (const Case& c : cases) {
        // The path has to be set before the port is constructed, because the constructor opens it.
        // It is reset at the end of the case so that the mapping does not outlast it.
        if (!c.path.empty()) SetComPortPath(c.port, c.path.c_str());
        TestPort port(c.port, c.baud);
        EXPECT_FALSE(port.PortOk()) << c.what;
        EXPECT_EQ(port.OpenError(), c.kind) << c.what << ": " << vtx::Describe(port.OpenError());
        unsigned char buf[3] = {0xEE, 0xEE, 0xEE};
        const auto start = Clock::now();
        for (int i = 0; i < 10; ++i) EXPECT_EQ(port.ReadByte(), -1);
        // Ten reads that each waited the usual 20 ms would need about 200 ms, so this limit tells
        // an immediate failure from a time-out.
        EXPECT_LT(MsSince(start), 100.0) << c.what << ": reads must not wait";
        EXPECT_EQ(port.ReadWord(), -1);
        EXPECT_FALSE(port.ReadBuf(buf, 3));
        EXPECT_EQ(buf[0], 0xEE);
        EXPECT_TRUE(port.ReadBuf(buf, 0));
        port.WriteByte(0x55);
        port.WriteWord(0x1234);
        port.WriteBuf(buf, 3);
        port.Dtr(true);
        port.Rts(true);
        port.Flush();
        // Writes without a port are dropped before they are summed.
        EXPECT_EQ(port.GetTxCrc(), 0) << c.what;
        if (!c.path.empty()) SetComPortPath(c.port, nullptr);
    }
    // The baud 0 case uses the fixture's own port number, so a byte written despite the failed
    // open would turn up here.
    EXPECT_TRUE(pty.ReadAvailable(50).empty()) << "nothing reached the pty";
    fs::remove(file);
}

// A monitor sees each byte handed to the device and each byte that arrived, in order,
// and nothing for a read that timed out.
TEST_F(PortTest, a_monitor_sees_every_byte_sent_and_received) {
    // Declared before the port, the recorder is destroyed after it and outlives its use as
    // monitor.
    struct Recorder : CPortMonitor {
        void OnByte(bool sent, unsigned char value) override { seen.push_back({sent, value}); }
        std::vector<std::pair<bool, unsigned char>> seen;
    } recorder;
    TestPort port(kPort, 38400);
    ASSERT_TRUE(port.PortOk());
    port.SetMonitor(&recorder);
    port.WriteByte(0x1FF);
    unsigned char out[2] = {0x71, 0x05};
    port.WriteBuf(out, 2);
    EXPECT_EQ(pty.Read(3), (Bytes{0xFF, 0x71, 0x05}));
    pty.Write({0x02, 0x41});
    unsigned char in[3] = {};
    // Two bytes come for three requested, so this read times out. The monitor still gets both, and
    // no entry for the missing one.
    EXPECT_FALSE(port.ReadBuf(in, 3));
    // Once detached, the recorder must not see the 0x10 written next.
    port.SetMonitor(nullptr);
    port.WriteByte(0x10);
    const std::vector<std::pair<bool, unsigned char>> expected = {
        {true, 0xFF}, {true, 0x71}, {true, 0x05}, {false, 0x02}, {false, 0x41}};
    EXPECT_EQ(recorder.seen, expected);
}

}  // namespace
