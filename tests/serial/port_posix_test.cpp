// CComPort on POSIX: the line settings as the pty's master end sees them (standard
// and other rates), the exclusive open, and a device that goes away. (Under Wine the
// line settings are read back as a DCB instead, and Wine does not enforce exclusive
// opens.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#include <vtx/comm.h>

#include <chrono>
#include <vector>

#include "port_fixture.h"
#include "termios2_probe.h"

namespace {

using porttest::Bytes;
using porttest::kPort;
using porttest::MsSince;
using porttest::PortTest;
using porttest::TestPort;
using Clock = porttest::Clock;

TEST_F(PortTest, line_is_raw_8n1_at_the_given_baud) {
    struct Case {
        unsigned long baud;
        speed_t speed;
    };
    for (const Case& c : {Case{38400, B38400}, Case{9600, B9600}, Case{115200, B115200}}) {
        TestPort port(kPort, c.baud);
        ASSERT_TRUE(port.PortOk()) << c.baud;
        // The master end reports the settings of the pty's line.
        termios tio{};
        ASSERT_EQ(tcgetattr(pty.master(), &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
        EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL | CLOCAL | CREAD),
                  tcflag_t(CS8 | CLOCAL | CREAD));
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    }
}

TEST_F(PortTest, a_rate_outside_the_standard_ones_runs_at_exactly_that_rate) {
    for (unsigned long baud : {250000ul, 31250ul, 12345ul, 38400ul}) {
        SCOPED_TRACE(baud);
        TestPort port(kPort, baud);
        ASSERT_TRUE(port.PortOk());
        unsigned long input = 0, output = 0;
        ASSERT_TRUE(testsupport::Termios2Speeds(pty.master(), &input, &output));
        EXPECT_EQ(input, baud);
        EXPECT_EQ(output, baud);
        termios tio{};
        ASSERT_EQ(tcgetattr(pty.master(), &tio), 0);
        EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL | CLOCAL | CREAD),
                  tcflag_t(CS8 | CLOCAL | CREAD));
        port.WriteByte(0xA5);
        EXPECT_EQ(pty.Read(1), Bytes{0xA5});
        pty.Write({0x3C});
        EXPECT_EQ(port.ReadByte(), 0x3C);
    }
}

TEST_F(PortTest, a_busy_port_refuses_a_second_object_and_keeps_its_settings) {
    {
        TestPort first(kPort, 38400);
        ASSERT_TRUE(first.PortOk());
        TestPort second(kPort, 9600);
        EXPECT_FALSE(second.PortOk());
        EXPECT_EQ(second.OpenError(), vtx::PortError::Busy) << vtx::Describe(second.OpenError());
        termios tio{};
        ASSERT_EQ(tcgetattr(pty.master(), &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), speed_t(B38400));
        first.WriteByte(0x5A);
        EXPECT_EQ(pty.Read(1), Bytes{0x5A});
    }
    TestPort again(kPort, 38400);
    EXPECT_TRUE(again.PortOk()) << "closing releases the port";
}

// A device that goes away (an unplugged adapter: the peer end closes) reads as
// nothing, each read after the full wait, so polling loops never spin.
TEST(port_gone_test, reads_of_a_vanished_device_wait_and_return_nothing) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    SetComPortPath(kPort + 2, ptsname(master));
    TestPort port(kPort + 2, 38400);
    ASSERT_TRUE(port.PortOk());
    close(master);
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(port.ReadByte(), -1);
    const double ms = MsSince(start);
    EXPECT_GE(ms, 5 * 19.0);
    EXPECT_LT(ms, 5000.0);
    port.WriteByte(0x01);  // must return, whatever its outcome
    SetComPortPath(kPort + 2, nullptr);
}

}  // namespace
