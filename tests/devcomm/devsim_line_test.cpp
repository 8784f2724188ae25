// The device simulator's own end of the line: a descriptor closed under it, a path
// that is not a serial line, and memory files that cannot be written in full.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "pty_pair.h"
#include "run_tool.h"
#include "sim_line.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::RunTool;
using testsupport::Tool;

// A descriptor that was closed under the line reads as silence, at the pace of the
// time-out, instead of spinning on poll's "not open" answer.
TEST(devsim_line, a_closed_descriptor_reads_as_silence_at_the_pace_of_the_time_out) {
    testsupport::PtyPair pty;
    const int fd = dup(pty.master());
    ASSERT_GE(fd, 0);
    std::unique_ptr<devsim::SimLine> line = devsim::AttachLine(fd);
    close(fd);
    auto reads = std::async(std::launch::async, [&] {
        for (int i = 0; i < 5; ++i)
            if (line->ReadByte(40) != -1) return false;
        return true;
    });
    const auto start = Clock::now();
    if (reads.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        line->Wake();  // frees the stuck reader so the test can end
        FAIL() << "ReadByte never returned on a closed descriptor";
    }
    EXPECT_TRUE(reads.get());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150)) << "returned without waiting";
}

TEST(devsim_program, a_device_that_is_not_a_serial_line_is_refused_at_once) {
    const auto start = Clock::now();
    testsupport::ToolResult result = RunTool(DEVSIM_BIN, {"/dev/null"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("devsim: /dev/null: not a serial line"), std::string::npos)
        << result.err;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// The DEVICE form on a terminal: opened without waiting for carrier, played, and ended
// by a signal with status 0.
TEST(devsim_program, plays_on_a_terminal_given_by_path_and_ends_on_a_signal) {
    testsupport::PtyPair pty;
    Tool devsim(DEVSIM_BIN, {pty.slavePath()});
    const auto start = Clock::now();
    while (devsim.OutSoFar().find("devsim: device 5 on") == std::string::npos &&
           Clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(devsim.OutSoFar().find("devsim: device 5 on " + pty.slavePath()), std::string::npos);
    // The information query to address 5 is answered on the line.
    pty.Write({0x71, 0x03, 0x05, 0x03, 0x7C});
    EXPECT_FALSE(pty.Read(2).empty());
    devsim.Signal(SIGTERM);
    auto result = devsim.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 0) << result->err;
}

TEST(devsim_program, memory_that_cannot_be_written_in_full_fails_the_exit_status) {
    for (const char* option : {"--flash-out", "--eeprom-out"}) {
        SCOPED_TRACE(option);
        Tool devsim(DEVSIM_BIN, {"--pty", option, "/dev/full"});
        const auto start = Clock::now();
        while (devsim.OutSoFar().find("devsim: device") == std::string::npos &&
               Clock::now() - start < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        devsim.Signal(SIGTERM);
        auto result = devsim.Wait(std::chrono::seconds(10));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->status, 1);
        EXPECT_NE(result->err.find("/dev/full: cannot write"), std::string::npos) << result->err;
    }
}

}  // namespace
