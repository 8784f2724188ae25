// The telvaro program against the device simulator on a pseudo-terminal: command
// output, JSON shape, exit statuses, images, relay, retries, signals and the trace;
// `ports` against a fake sysfs tree; devsim's command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vtx/comm.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_sim.h"
#include "programming_mode.h"
#include "pty_hub.h"
#include "pty_pair.h"
#include "run_tool.h"
#include "temp_files.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::TempDir;
using testsupport::ToolResult;
using testsupport::WriteFile;
using Bytes = std::vector<uint8_t>;

// The flash is 32 * 64 = 2048 bytes (0x800). Several expected messages below spell these sizes
// out, such as "2049 bytes" and "EEPROM holds 128", so a change here has to be carried into those
// strings.
constexpr unsigned kPageSize = 64, kPages = 32, kEepromSize = 128;

// Image writers of the test's own, so that the reader is checked against them.
// Chunks: address -> bytes.
using Chunks = std::vector<std::pair<uint32_t, Bytes>>;

// Splits each chunk into data records of at most 16 bytes: count, 16-bit address, type 00, data,
// checksum. The bytes 1, 2, 3 at address 0 become ":03000000010203F7", since 3 + 1 + 2 + 3 is 9
// and 0x100 - 9 is 0xF7. No extended address record is written, so chunks have to lie below
// 0x10000.
std::string IntelHex(const Chunks& chunks) {
    std::string text;
    char line[128];
    for (const auto& [address, bytes] : chunks) {
        for (size_t at = 0; at < bytes.size(); at += 16) {
            const size_t n = std::min<size_t>(16, bytes.size() - at);
            const uint32_t a = address + static_cast<uint32_t>(at);
            unsigned sum = static_cast<unsigned>(n + (a >> 8) + (a & 0xFF));
            std::snprintf(line, sizeof line, ":%02zX%04X00", n, a & 0xFFFF);
            text += line;
            for (size_t i = 0; i < n; ++i) {
                std::snprintf(line, sizeof line, "%02X", bytes[at + i]);
                text += line;
                sum += bytes[at + i];
            }
            // The checksum is the two's complement of the low byte of the sum. The outer mask
            // matters when that low byte is 0: 0x100 would otherwise print as three digits instead
            // of "00".
            std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
            text += line;
        }
    }
    return text + ":00000001FF\n";
}

// Writes S1 records, whose count covers the two address bytes and the checksum as well as the
// data, hence n + 3. One byte 05 at 0x0010 becomes "S104001005E6": 4 + 0x10 + 5 is 0x19, and its
// complement is 0xE6. As in IntelHex, the address field has 16 bits.
std::string SRecord(const Chunks& chunks) {
    std::string text = "S00600004844521B\n";
    char line[128];
    for (const auto& [address, bytes] : chunks) {
        for (size_t at = 0; at < bytes.size(); at += 16) {
            const size_t n = std::min<size_t>(16, bytes.size() - at);
            const uint32_t a = address + static_cast<uint32_t>(at);
            unsigned sum = static_cast<unsigned>(n + 3 + (a >> 8) + (a & 0xFF));
            std::snprintf(line, sizeof line, "S1%02zX%04X", n + 3, a & 0xFFFF);
            text += line;
            for (size_t i = 0; i < n; ++i) {
                std::snprintf(line, sizeof line, "%02X", bytes[at + i]);
                text += line;
                sum += bytes[at + i];
            }
            // S-records use the ones' complement, where Intel HEX uses the two's complement, so
            // the two writers cannot share this step.
            std::snprintf(line, sizeof line, "%02X\n", ~sum & 0xFF);
            text += line;
        }
    }
    return text + "S9030000FC\n";
}

// The seed fixes the sequence, and the standard fixes what std::mt19937 yields for a seed, so a
// failure can be repeated with the same bytes. Tests pass different seeds to keep their images
// apart.
Bytes RandomBytes(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// The flash as the device should hold it after writing chunks: the touched pages
// hold the chunks with 0xFF between them, every other page stays erased (0xFF).
Bytes ExpectedFlash(const Chunks& chunks) {
    // A chunk has to end within the 2048 bytes, because the copy below does not check. Where
    // chunks overlap, the later one wins. Called with no chunks it gives the erased flash, which
    // tests use to show that a refused image changed nothing.
    Bytes flash(kPageSize * kPages, 0xFF);
    for (const auto& [address, bytes] : chunks)
        std::copy(bytes.begin(), bytes.end(), flash.begin() + address);
    return flash;
}

// Marks the page of every byte and counts the marks, so a page shared by two chunks counts once.
// 100 bytes at 0x10 cover addresses 16 to 115, which is pages 0 and 1; 20 bytes at 0x300 lie in
// page 12 (768 / 64); together that makes 3.
size_t TouchedPages(const Chunks& chunks) {
    std::vector<bool> touched(kPages);
    for (const auto& [address, bytes] : chunks)
        for (size_t i = 0; i < bytes.size(); ++i) touched[(address + i) / kPageSize] = true;
    return static_cast<size_t>(std::count(touched.begin(), touched.end(), true));
}

// A device at address 5 (information record, two chips, programming mode) on a pty.
class Telvaro : public ::testing::Test {
protected:
    // The simulator is built on the master end of m_pty, which works because m_pty is declared,
    // and therefore constructed, before m_sim. Reordering the members would hand it a descriptor
    // that does not exist yet.
    Telvaro() : m_sim(m_pty.master()) {}
    // Stops the simulator before any member is destroyed, while the device that its hook calls and
    // the terminal it reads are both still there.
    ~Telvaro() override { m_sim.Stop(); }

    // (Re)places the device: erased memory, work mode, no faults.
    void Plug(std::vector<uint8_t> hops = {}, uint8_t address = 5) {
        // Can be called again within a test, and the loops below do so for a fresh device per
        // case. Faults are cleared here, so a test adds its own faults after this call and not
        // before it.
        m_sim.RemoveDevices();
        m_sim.ClearFaults();
        devsim::Device device;
        device.hops = hops;
        device.address = address;
        // The record runs from 'A' to 'Z' and then starts over. Byte 36 is therefore 0x41 + 36 %
        // 26 = 0x4B, the "0x4b (75)" that the info test expects as the status, and the row at
        // offset 0x20 starts with 'G'.
        for (int i = 0; i < 40; ++i) device.info.push_back(static_cast<uint8_t>(0x41 + i % 26));
        device.statePages =
            devsim::BuildStatePages({{"TUNER", 5, {{3, 1}, {4, 2}}}, {"DEMOD", 0x80, {}}});
        m_info = device.info;
        m_sim.AddDevice(device);
        // The new device is built in a local variable and its hook installed before m_device is
        // assigned. That assignment destroys the previous device, so doing it first would leave
        // the simulator's thread with a hook into an object that is gone.
        auto programming = std::make_unique<devsim::ProgrammingDevice>(
            hops, address, devsim::ProgramInfoRecord(kPageSize, kPages, kEepromSize));
        programming->SetInfo(device.info);
        m_sim.SetRequestHook(programming->Hook());
        m_device = std::move(programming);
        // The simulator is started once per test. Later calls exchange the device underneath the
        // running thread, and the path of the terminal stays the same.
        if (!m_started) m_sim.Start();
        m_started = true;
    }

    // emplace leaves an existing key alone, so a case that names TELVARO_PORT itself keeps its own
    // value, and other runs get the fixture's terminal.
    ToolResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        env.emplace("TELVARO_PORT", m_pty.slavePath());
        return RunTool(TELVARO_BIN, args, env);
    }

    // Construction follows this order and destruction reverses it: the simulator goes before the
    // device, and the terminal goes last.
    testsupport::PtyPair m_pty;
    std::unique_ptr<devsim::ProgrammingDevice> m_device;  // outlives the simulator's thread
    devsim::DeviceSimulator m_sim;
    bool m_started = false;
    Bytes m_info;
};

// Turns the text into a std::string, so literals and JSON strings work too, and names the part
// that was not found. It evaluates part twice, so the argument should have no side effects.
// Further output can be appended with << as with other gtest macros.
#define EXPECT_CONTAINS(text, part) \
    EXPECT_NE(std::string(text).find(part), std::string::npos) << "missing: " << (part)

// Expected lines are matched as parts of the output, so text around them may change freely while
// the column layout of the hex dump may not. The scan case holds two lines in one string, which
// also pins that they follow each other directly.
TEST_F(Telvaro, each_command_prints_what_the_device_answered) {
    Plug();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {{"info", "5"},
         {"device 5: information record (40 bytes)",
          "  00  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|",
          "  20  47 48 49 4a 4b 4c 4d 4e                          |GHIJKLMN|",
          "  status (byte 36): 0x4b (75)"}},
        {{"state", "5"},
         {"device 5: 2 chips", "  0   TUNER            0x05  3/1 4/2",
          "  1   DEMOD            0x80  -"}},
        {{"scan", "--from", "3", "--to", "6"},
         {"device 5 answered\n1 device answered between 3 and 6"}},
    };
    for (const Case& c : cases) {
        ToolResult result = Run(c.args);
        EXPECT_EQ(result.status, 0) << c.args[0] << ": " << result.err;
        for (const std::string& line : c.out) EXPECT_CONTAINS(result.out, line);
    }
    // set-address last: the device moves.
    ToolResult moved = Run({"set-address", "5", "9"});
    EXPECT_EQ(moved.status, 0) << moved.err;
    EXPECT_CONTAINS(moved.out, "device 5 now has address 9");
    // Checks the move from both sides in the simulator: a device at 9 and none left at 5. The
    // query after that shows that the moved device also answers at its new address.
    EXPECT_TRUE(m_sim.FindDevice({}, 9).has_value());
    EXPECT_FALSE(m_sim.FindDevice({}, 5).has_value());
    EXPECT_EQ(Run({"info", "9"}).status, 0);
}

// Parses real output for each command and compares fields by name. --json is given before the
// command in some runs and after it in the state run, so both positions are covered. The record is
// hex text, two digits a byte: 40 bytes give 80 characters.
TEST_F(Telvaro, json_output_has_its_documented_shape) {
    Plug();
    TempDir dir;
    WriteFile(dir / "a.hex", IntelHex({{0x10, RandomBytes(100, 1)}}));
    json info = json::parse(Run({"--json", "info", "5"}).out);
    EXPECT_EQ(info["address"], 5);
    EXPECT_EQ(info["status"], m_info[36]);
    EXPECT_EQ(info["record"].get<std::string>().size(), 80u);
    EXPECT_EQ(info["record"].get<std::string>().substr(0, 6), "414243");

    json state = json::parse(Run({"state", "5", "--json"}).out);
    ASSERT_EQ(state["chips"].size(), 2u);
    EXPECT_EQ(state["chips"][0]["name"], "TUNER");
    EXPECT_EQ(state["chips"][0]["attr"], 5);
    EXPECT_EQ(state["chips"][0]["ports"], json::parse("[[3,1],[4,2]]"));
    EXPECT_EQ(state["chips"][1]["ports"], json::array());

    json scan = json::parse(Run({"--json", "scan", "--from", "4", "--to", "5"}).out);
    EXPECT_EQ(scan["devices"], json::parse("[5]"));

    ToolResult programmed = Run({"--json", "program", "--flash", (dir / "a.hex").string()});
    ASSERT_EQ(programmed.status, 0) << programmed.err;
    json program = json::parse(programmed.out);
    EXPECT_EQ(program["programInfo"]["pageSize"], kPageSize);
    EXPECT_EQ(program["programInfo"]["pages"], kPages);
    EXPECT_EQ(program["programInfo"]["eepromSize"], kEepromSize);
    // 100 bytes from 0x10 reach address 115 and touch pages 0 and 1. The byte count is 128 and not
    // 100, because a touched page is written whole.
    EXPECT_EQ(program["flash"]["pages"], 2);
    EXPECT_EQ(program["flash"]["bytes"], 2 * kPageSize);
    EXPECT_EQ(program["flash"]["format"], "ihex");
    EXPECT_EQ(program["retries"], 0);
    EXPECT_TRUE(program["seconds"].is_number());
    EXPECT_EQ(program["workMode"], true);
}

// Runs commands that fail in different ways against one device and checks the status, the message
// and the number of lines on standard error. The device is not replaced between the cases, so the
// checks after the loop hold for the sum of the runs.
TEST_F(Telvaro, exit_status_tells_the_kind_of_failure) {
    Plug();
    // The fields are kind, address and command: replies to command 3, the information query, get a
    // wrong checksum when they come from address 6. The rule is added after Plug, which clears the
    // rules.
    m_sim.AddFault({devsim::FaultKind::WrongChecksum, 6, 3});
    TempDir dir;
    // One byte more than the memory holds, which is the smallest image that must be refused: 2049
    // for the flash and 129 for the EEPROM.
    WriteFile(dir / "big.bin", std::string(kPageSize * kPages + 1, '\0'));
    WriteFile(dir / "bigeeprom.bin", std::string(kEepromSize + 1, '\0'));
    // The record's sum is 4 + 1 + 2 + 3 + 4 = 0x0E, so the right checksum would be F2. F3 makes
    // this record, and nothing else in the file, wrong.
    WriteFile(dir / "bad.hex", ":0400000001020304F3\n:00000001FF\n");
    testsupport::PtyPair other;
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string message;
    };
    const std::string missing = (dir / "missing.hex").string();
    const std::vector<Case> cases = {
        {{"info", "5"}, {{"TELVARO_PORT", ""}}, 64, "no port given"},
        {{"info", "256"}, {}, 64, "ADDRESS"},
        {{"info", "5", "--bogus"}, {}, 64, "--bogus"},
        {{"program"}, {}, 64, "nothing to write"},
        {{"program", "--dtr", "--address", "5", "--flash", missing}, {}, 64, "--address"},
        {{"program", "--flash", (dir / "big.bin").string()},
         {},
         65,
         "image does not fit: it reaches address 0x800 (2049 bytes) but the device's flash holds "
         "2048 bytes (32 pages of 64); nothing written"},
        {{"program", "--eeprom", (dir / "bigeeprom.bin").string()}, {}, 65, "EEPROM holds 128"},
        {{"program", "--flash", (dir / "bad.hex").string()},
         {},
         65,
         "not a valid Intel HEX image: 1: checksum mismatch"},
        {{"program", "--flash", missing}, {}, 66, missing + ": No such file or directory"},
        {{"info", "5"},
         {{"TELVARO_PORT", (dir / "ttyNONE").string()}},
         69,
         "ttyNONE: no such port"},
        {{"info", "5"}, {{"TELVARO_PORT", (dir / "big.bin").string()}}, 69, "not a serial port"},
        {{"info", "7"}, {}, 69, "device 7 did not answer (information query)"},
        {{"info", "6"}, {}, 74, "device 6: information query failed: bad checksum"},
        {{"info", "5"}, {}, 0, ""},
    };
    // A device at 6 whose replies are spoiled.
    devsim::Device spoiled;
    spoiled.address = 6;
    spoiled.info = {1, 2, 3};
    m_sim.AddDevice(spoiled);
    for (const Case& c : cases) {
        ToolResult result = Run(c.args, c.env);
        EXPECT_EQ(result.status, c.status) << c.args[0] << " " << c.message << ": " << result.err;
        EXPECT_CONTAINS(result.err, c.message);
        if (c.status != 0) {
            // A failure is told in one line. Usage errors (64) have one line more, which is
            // subtracted here, except for the two messages named in the condition, which stand
            // alone.
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n') -
                          (c.status == 64 && c.message != "nothing to write" &&
                                   c.message != "no port given"
                               ? 1
                               : 0),
                      1)
                << "one line: " << result.err;
        }
    }
    // Command 9 writes a flash page. The count has grown over all the cases above, so a single
    // page written by any of them would show here.
    EXPECT_EQ(m_device->CommandCount(9), 0) << "nothing written for a refused image";
    EXPECT_FALSE(m_device->InProgrammingMode()) << "a refused image leaves the device in work mode";

    // A port another program holds.
    SetComPortPath(77, other.slavePath().c_str());
    {
        // SetComPortPath maps port number 77 to the second terminal, so that the library's own
        // port class can hold it open in this process. The inner block closes the port before the
        // mapping is taken back.
        CComPort holder(77, 38400);
        ASSERT_TRUE(holder.PortOk());
        ToolResult busy = Run({"info", "5"}, {{"TELVARO_PORT", other.slavePath()}});
        EXPECT_EQ(busy.status, 69);
        EXPECT_CONTAINS(busy.err, "port busy (another program has it open)");
    }
    SetComPortPath(77, nullptr);
}

// Writes images of each format and compares the whole flash with what ExpectedFlash computes, so a
// byte in the wrong place shows as well as a missing one. Counting command 9 shows that the pages
// in the gap were not sent.
TEST_F(Telvaro, each_image_format_with_a_gap_writes_only_the_touched_pages) {
    Plug();
    TempDir dir;
    // The chunks cover 0x10 to 0x73 and 0x300 to 0x313, which is pages 0, 1 and 12. Pages 2 to 11
    // lie in the gap and must stay erased.
    const Chunks gapped = {{0x10, RandomBytes(100, 2)}, {0x300, RandomBytes(20, 3)}};
    const Bytes binary = RandomBytes(150, 4);  // ends inside page 2
    const std::string hexText = IntelHex(gapped);
    WriteFile(dir / "a.hex", hexText);
    WriteFile(dir / "a.srec", SRecord(gapped));
    WriteFile(dir / "image.dat", SRecord(gapped));  // told by content, not by name
    WriteFile(dir / "a.bin", std::string(binary.begin(), binary.end()));
    struct Case {
        std::string file;
        std::string format;
        Chunks chunks;
    };
    // The last case forces a HEX file to be read as binary: the text itself is then the image and
    // starts at address 0. It is 360 characters long, so it takes 6 pages, where the same file
    // read as HEX takes 3.
    const std::vector<Case> cases = {
        {"a.hex", "auto", gapped},
        {"a.srec", "auto", gapped},
        {"image.dat", "auto", gapped},
        {"a.hex", "ihex", gapped},
        {"a.srec", "srec", gapped},
        {"a.bin", "auto", {{0, binary}}},
        {"a.hex", "bin", {{0, Bytes(hexText.begin(), hexText.end())}}},
    };
    for (const Case& c : cases) {
        Plug();  // a fresh, erased device each time
        // A fresh device starts a new count, and taking the difference keeps the check right even
        // if commands were counted before the run.
        const int before = m_device->CommandCount(9);
        ToolResult result =
            Run({"program", "--format", c.format, "--flash", (dir / c.file).string()});
        ASSERT_EQ(result.status, 0) << c.file << ": " << result.err;
        EXPECT_EQ(m_device->Flash(), ExpectedFlash(c.chunks)) << c.file << " as " << c.format;
        EXPECT_EQ(static_cast<size_t>(m_device->CommandCount(9) - before), TouchedPages(c.chunks))
            << c.file;
        EXPECT_FALSE(m_device->InProgrammingMode());
    }
}

// The image has three bytes at 4, 5 and 100, and the EEPROM bytes between them must keep 0xFF:
// unlike flash pages, the gaps are not filled or counted. --stay shows in two places, the device's
// mode and the absence of command 11, the return to work mode.
TEST_F(Telvaro, eeprom_image_and_stay_leave_the_device_in_programming_mode) {
    Plug();
    TempDir dir;
    WriteFile(dir / "e.hex", IntelHex({{4, {0x11, 0x22}}, {100, {0x33}}}));
    ToolResult result = Run({"program", "--stay", "--eeprom", (dir / "e.hex").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    Bytes expected(kEepromSize, 0xFF);
    expected[4] = 0x11, expected[5] = 0x22, expected[100] = 0x33;
    EXPECT_EQ(m_device->Eeprom(), expected);
    EXPECT_TRUE(m_device->InProgrammingMode());
    EXPECT_EQ(m_device->CommandCount(11), 0);
    EXPECT_CONTAINS(result.out, "wrote 3 bytes: 0 flash pages of 64 bytes, 3 EEPROM bytes");
    EXPECT_CONTAINS(result.out, "device left in programming mode");
}

// Puts the device behind two and then three relays and checks the queries, the programming and the
// bytes on the wire. Each list of hops gets a new device through Plug, and the log is cleared
// after it so that the frames belong to this path.
TEST_F(Telvaro, queries_and_programming_go_through_the_relay_path) {
    TempDir dir;
    const Chunks image = {{0, RandomBytes(200, 5)}};
    WriteFile(dir / "a.hex", IntelHex(image));
    for (const std::vector<uint8_t>& hops : {std::vector<uint8_t>{9, 12}, {9, 12, 3}}) {
        std::string via;
        Bytes path;  // each hop with its command 6, then the loader's address
        // For the hops 9 and 12 this builds the text "9,12" for --via and the bytes 09 06 0C 06 FE
        // as they should appear in a request to the loader.
        for (uint8_t hop : hops) {
            via += (via.empty() ? "" : ",") + std::to_string(hop);
            path.insert(path.end(), {hop, 6});
        }
        path.push_back(254);
        SCOPED_TRACE(via);
        Plug(hops, 7);
        m_sim.ClearLog();
        ToolResult info = Run({"--via", via, "info", "7"});
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_CONTAINS(info.out, "device 7 (via " + via + "): information record");
        // The two failing runs show that the path matters: without them, a simulator that ignored
        // the hops would pass this test as well.
        EXPECT_NE(Run({"info", "7"}).status, 0) << "not on the direct line";
        EXPECT_NE(Run({"--via", "9", "info", "7"}).status, 0) << "not behind the first hop alone";
        ToolResult program =
            Run({"--via", via, "program", "--address", "7", "--flash", (dir / "a.hex").string()});
        ASSERT_EQ(program.status, 0) << program.err;
        EXPECT_EQ(m_device->Flash(), ExpectedFlash(image));
        // Two bytes stand before the path, so the command follows at index 2 plus the path's
        // length: 7 for two hops, whose path is 5 bytes long. The comparison below cuts out the
        // bytes between.
        EXPECT_FALSE(m_device->InProgrammingMode());
        // Line order on the wire: the first hop first.
        const size_t command = 2 + path.size();
        // Without this flag the loop would pass when no frame matched at all.
        bool sawWrite = false;
        for (const devsim::LoggedFrame& frame : m_sim.Frames()) {
            if (frame.bytes.size() > command && frame.bytes[command] == 9) {
                EXPECT_EQ(Bytes(frame.bytes.begin() + 2, frame.bytes.begin() + command), path);
                sawWrite = true;
            }
        }
        EXPECT_TRUE(sawWrite);
    }
}

// RefusePage(2, n) makes the device refuse page 2 for n attempts, and -1 stands for without end.
// The first case recovers on the first retry. The second uses up the default of 3 retries, which
// gives 4 attempts at page 2 after one write each for pages 0 and 1.
TEST_F(Telvaro, a_refused_page_is_retried_and_a_page_always_refused_fails_the_run) {
    TempDir dir;
    const Chunks image = {{0, RandomBytes(4 * kPageSize, 6)}};
    WriteFile(dir / "a.hex", IntelHex(image));
    struct Case {
        int times;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {1, 0, "page 2 refused, retry 1 of 3 after reading the program information again"},
        {-1, 74,
         "page 2 refused by the device (after 3 retries; 2 flash pages and 0 EEPROM bytes written "
         "so far); device left in programming mode with its flash incomplete"},
    };
    for (const Case& c : cases) {
        Plug();
        m_device->RefusePage(2, c.times);
        ToolResult result = Run({"program", "--flash", (dir / "a.hex").string()});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_CONTAINS(result.err, c.err);
        // The device is back in work mode exactly when the run succeeded. After the failure it
        // stays in its loader, since its flash holds half an image.
        EXPECT_EQ(m_device->InProgrammingMode(), c.status != 0);
        if (c.status == 0) {
            EXPECT_EQ(m_device->Flash(), ExpectedFlash(image));
            EXPECT_CONTAINS(result.out, "1 retry");
        } else {
            EXPECT_EQ(m_device->CommandCount(9), 2 + 4) << "pages 0, 1, then page 2 four times";
        }
    }
}

// The interrupted-flash policy: a device whose flash write did not finish stays in
// its loader (unless --force-work); any other run on the line is refused while it waits
// there, and the same command with --resume completes it.
TEST_F(Telvaro,
       a_signal_during_a_run_finishes_the_page_and_leaves_an_incomplete_device_in_its_loader) {
    // The image fills the flash, so the run has 32 writes. At 40 ms each they take at least 1.2
    // seconds, and the signal, sent after the third write, has room to land in the middle.
    TempDir dir;
    const Bytes data = RandomBytes(kPageSize * kPages, 7);
    WriteFile(dir / "a.bin", std::string(data.begin(), data.end()));
    struct Case {
        int signal;
        std::vector<std::string> extra;
        bool staysInLoader;
        std::string note;
    };
    const std::vector<Case> cases = {
        {SIGINT, {}, true, "device left in programming mode with its flash incomplete"},
        {SIGHUP, {}, true, "run the same program command again with --resume to finish it"},
        {SIGTERM, {"--force-work"}, false, "device back in work mode"},
    };
    for (const Case& c : cases) {
        Plug();
        // Every write takes a while, so that the signal comes in the middle of the run.
        devsim::ProgrammingDevice& device = *m_device;
        // Replaces the hook that Plug installed with one that sleeps before it passes a page write
        // on to the same device. The lambda refers to this case's device, and the next Plug puts
        // its own hook in place before that device is destroyed.
        m_sim.SetRequestHook([&device](const devsim::Request& request) {
            if (request.command == 9) std::this_thread::sleep_for(std::chrono::milliseconds(40));
            return device.Handle(request);
        });
        std::vector<std::string> args{"--port", m_pty.slavePath(), "program", "--flash",
                                      (dir / "a.bin").string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        testsupport::Tool tool(TELVARO_BIN, args);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits on the device's own count instead of a fixed time, so that the signal does not
        // come before the run has begun writing. The deadline ends the wait if the tool hangs.
        while (device.CommandCount(9) < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        tool.Signal(c.signal);
        std::optional<ToolResult> result = tool.Wait();
        ASSERT_TRUE(result.has_value());
        // The status follows the shell's rule of 128 plus the signal number: 129 for SIGHUP, 130
        // for SIGINT and 143 for SIGTERM.
        EXPECT_EQ(result->status, 128 + c.signal) << result->err;
        EXPECT_CONTAINS(result->err,
                        "interrupted by " + std::string(c.signal == SIGINT   ? "SIGINT"
                                                        : c.signal == SIGHUP ? "SIGHUP"
                                                                             : "SIGTERM"));
        EXPECT_CONTAINS(result->err, c.note) << result->err;
        EXPECT_EQ(device.InProgrammingMode(), c.staysInLoader);
        // Read after the tool has ended, so the count is final. Pages are written upwards from 0,
        // which lets the loop below take every page below this number as done and the others as
        // erased.
        const int written = device.CommandCount(9);
        EXPECT_LT(written, static_cast<int>(kPages));
        // Whole pages only: the written ones hold the image, the rest are erased.
        const Bytes flash = device.Flash();
        for (unsigned page = 0; page < kPages; ++page) {
            const bool done = static_cast<int>(page) < written;
            for (unsigned i = 0; i < kPageSize; ++i) {
                const size_t at = page * kPageSize + i;
                ASSERT_EQ(flash[at], done ? data[at] : 0xFF) << "page " << page;
            }
        }
        // With --force-work the device has left its loader, so there is nothing to resume. The
        // steps below apply to the two cases that left it waiting.
        if (!c.staysInLoader) continue;
        // Puts the undelayed hook back, so that the refused run and the resumed one do not pay 40
        // ms a page. The device object and its half-written memory stay the same.
        m_sim.SetRequestHook(device.Hook());
        ToolResult refused = Run({"program", "--flash", (dir / "a.bin").string()});
        EXPECT_EQ(refused.status, 69) << refused.err;
        EXPECT_CONTAINS(refused.err, "already waiting in its loader");
        EXPECT_EQ(device.CommandCount(9), written) << "nothing written by the refused run";
        ToolResult again = Run({"program", "--resume", "--flash", (dir / "a.bin").string()});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(device.Flash(), data) << "the second run completes the device";
        EXPECT_FALSE(device.InProgrammingMode());
    }
}

// A trace line without its "[   123 ms] " start; "" when it has no such start.
std::string WithoutTimestamp(const std::string& line) {
    // In "[   123 ms] out 71" the mark " ms] " is found at index 7 and is 5 characters long, so
    // the rest starts at index 12. The characters between the bracket and the mark have to be
    // blanks or digits with a digit last, so a different line that happens to contain the mark is
    // turned down.
    const size_t end = line.find(" ms] ");
    if (line.empty() || line[0] != '[' || end == std::string::npos) return "";
    for (size_t i = 1; i < end; ++i)
        if (line[i] != ' ' && !std::isdigit(static_cast<unsigned char>(line[i]))) return "";
    if (!std::isdigit(static_cast<unsigned char>(line[end - 1]))) return "";
    return line.substr(end + 5);
}

// Builds the expected reply from the fixture's record and compares whole lines, so the number, the
// order and the text of the frames are pinned. The request's last byte is the sum of the others:
// 71 + 03 + 05 + 03 = 7C in hex.
TEST_F(Telvaro, trace_prints_each_frame_out_and_in_with_a_timestamp) {
    Plug();
    ToolResult result = Run({"--trace", "info", "5"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The request 71 03 05 03 7C and the reply: length 41, the record, the checksum.
    std::string reply = "in  29";
    // The length byte counts the 40 bytes of the record and the checksum, 41 or 0x29, and is
    // itself part of the sum.
    unsigned sum = 0x29;
    char hex[8];
    for (uint8_t byte : m_info) {
        std::snprintf(hex, sizeof hex, " %02X", byte);
        reply += hex;
        sum += byte;
    }
    std::snprintf(hex, sizeof hex, " %02X", sum & 0xFF);
    reply += hex;
    std::istringstream lines(result.err);
    std::string out, in;
    std::getline(lines, out);
    std::getline(lines, in);
    EXPECT_EQ(WithoutTimestamp(out), "out 71 03 05 03 7C") << out;
    EXPECT_EQ(WithoutTimestamp(in), reply) << in;
    EXPECT_FALSE(std::getline(lines, out)) << "two frames only";
}

// Builds the directories and links that the kernel would show for three kinds of terminal and
// points the tool at them, so the result does not depend on the machine's own ports. The text
// output is compared whole, including the order and the hint; the JSON output is checked by field.
TEST(telvaro_ports, lists_the_serial_devices_of_a_fake_sysfs_tree) {
    TempDir root;
    auto dir = [&](const std::string& path) {
        fs::create_directories(root / path);
        return root / path;
    };
    // from is where the link is made, below the fake root; to is its target. The parent directory
    // is created first, because create_symlink fails without it.
    auto link = [&](const std::string& from, const std::string& to) {
        fs::create_directories((root / from).parent_path());
        fs::create_symlink(to, root / from);
    };
    // A USB adapter: the interface's device lies below the USB device with the IDs.
    const std::string usb = "sys/devices/pci0000:00/usb1/1-1";
    // The port's directory lies two levels below the USB device, while the ID files are written at
    // the USB device itself. A lookup therefore has to climb from the port to find them.
    dir(usb + "/1-1:1.0/ttyUSB0/tty/ttyUSB0");
    WriteFile(root / (usb + "/idVendor"), "0403\n");
    WriteFile(root / (usb + "/idProduct"), "6001\n");
    WriteFile(root / (usb + "/manufacturer"), "FTDI\n");
    WriteFile(root / (usb + "/product"), "FT232R USB UART\n");
    WriteFile(root / (usb + "/serial"), "A50285BI\n");
    WriteFile(root / (usb + "/1-1:1.0/ttyUSB0/latency_timer"), "16\n");
    dir("sys/bus/usb-serial/drivers/ftdi_sio");
    // The driver's name is the last part of the link's target, here ftdi_sio, which is what the
    // expected output shows after "driver".
    link(usb + "/1-1:1.0/ttyUSB0/driver", (root / "sys/bus/usb-serial/drivers/ftdi_sio").string());
    link(usb + "/1-1:1.0/ttyUSB0/subsystem", (root / "sys/bus/usb-serial").string());
    link("sys/class/tty/ttyUSB0", (root / (usb + "/1-1:1.0/ttyUSB0/tty/ttyUSB0")).string());
    link("sys/class/tty/ttyUSB0/device", (root / (usb + "/1-1:1.0/ttyUSB0")).string());
    // The target is relative, as in a real by-id directory. The tool lists the link below the port
    // that it leads to.
    link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0");
    // A placeholder of the 8250 driver (skipped), a real on-board UART, a virtual tty.
    dir("sys/devices/platform/serial8250/tty/ttyS3");
    dir("sys/devices/pnp0/00:04/tty/ttyS1");
    dir("sys/bus/platform/drivers/serial8250");
    dir("sys/bus/pnp/drivers/serial");
    link("sys/devices/platform/serial8250/driver",
         (root / "sys/bus/platform/drivers/serial8250").string());
    link("sys/devices/platform/serial8250/subsystem", (root / "sys/bus/platform").string());
    link("sys/devices/pnp0/00:04/driver", (root / "sys/bus/pnp/drivers/serial").string());
    link("sys/devices/pnp0/00:04/subsystem", (root / "sys/bus/pnp").string());
    // ttyS3 belongs to the platform driver serial8250 and is left out, ttyS1 has a driver on
    // another bus and is listed, and tty7 has no device link. The JSON list below therefore has
    // two entries.
    link("sys/class/tty/ttyS3", (root / "sys/devices/platform/serial8250/tty/ttyS3").string());
    link("sys/class/tty/ttyS3/device", (root / "sys/devices/platform/serial8250").string());
    link("sys/class/tty/ttyS1", (root / "sys/devices/pnp0/00:04/tty/ttyS1").string());
    link("sys/class/tty/ttyS1/device", (root / "sys/devices/pnp0/00:04").string());
    dir("sys/devices/virtual/tty/tty7");
    link("sys/class/tty/tty7", (root / "sys/devices/virtual/tty/tty7").string());

    const std::map<std::string, std::string> env{{"TELVARO_SYSFS_ROOT", root.path().string()},
                                                 {"TELVARO_PORT", ""}};
    ToolResult text = RunTool(TELVARO_BIN, {"ports"}, env);
    ASSERT_EQ(text.status, 0) << text.err;
    // ttyS1 comes before ttyUSB0 although it was created after it, so the order is not that of
    // creation. The hint appears because the timer file holds 16.
    EXPECT_EQ(text.out,
              "/dev/ttyS1  driver serial\n"
              "/dev/ttyUSB0  driver ftdi_sio  usb 0403:6001  FTDI FT232R USB UART  serial A50285BI"
              "  latency timer 16 ms\n"
              "    /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"
              "    hint: a latency timer of 16 ms adds up to that much to every reply unless a "
              "program asks for low latency (telvaro does); for all programs: echo 1 > "
              "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer (as root, or by a udev rule)\n");
    json list = json::parse(RunTool(TELVARO_BIN, {"--json", "ports"}, env).out);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["path"], "/dev/ttyUSB0");
    EXPECT_EQ(list[1]["usb"]["vendorId"], "0403");
    EXPECT_EQ(list[1]["usb"]["productId"], "6001");
    EXPECT_EQ(list[1]["latencyTimerMs"], 16);
    // The on-board port shows absence in two ways that readers of the JSON depend on: the latency
    // timer's key is missing, while the usb key is there with the value null.
    EXPECT_EQ(list[0].count("latencyTimerMs"), 0u);
    EXPECT_EQ(list[0]["usb"], nullptr);
}

// Help is a result and goes to standard output with status 0. A bad option ends with status 2, not
// with telvaro's 64, and its message starts with the program's name and quotes the part that could
// not be read, such as 'x' for the attribute in "ABC:x".
TEST(devsim_command_line, help_goes_to_standard_output_and_bad_options_are_named) {
    ToolResult help = RunTool(DEVSIM_BIN, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_CONTAINS(help.out, "--refuse-page");
    EXPECT_TRUE(help.err.empty());
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--pty", "--address", "300"}, "--address"},
        {{"--pty", "--chip", "ABC:x"}, "--chip: attribute 'x' is not a number from 0 to 255"},
        {{"--pty", "--chip", "ABC:1:3"}, "--chip: port entry '3' is not V1/V2"},
        {{"--pty", "--fault", "loud"}, "--fault: 'loud' is not KIND[:COMMAND]"},
        {{"--pty", "--info", "0g"}, "--info: 'g' is not a hex digit"},
        {{"--pty", "--refuse-page", "x"}, "--refuse-page: page 'x' is not a number"},
        {{"--pty", "--page-size", "500"}, "--page-size"},
        {{"--pty", "--frobnicate"}, "--frobnicate"},
        {{}, "give either --pty or a DEVICE"},
    };
    for (const Case& c : cases) {
        ToolResult result = RunTool(DEVSIM_BIN, c.args);
        EXPECT_EQ(result.status, 2) << c.message;
        EXPECT_CONTAINS(result.err, "devsim: ");
        EXPECT_CONTAINS(result.err, c.message);
    }
}

// devsim as a person runs it: programming mode from its command line, the memory
// written to a file when it ends.
TEST(devsim_command_line, programming_mode_keeps_the_image_written_by_telvaro) {
    // Here the device is a separate process with memory sizes of its own, 8 pages of 128 bytes, so
    // telvaro has to take the sizes from the device. The 300 bytes from 0x40 end at 364, well
    // inside the 1024 bytes.
    TempDir dir;
    const Bytes data = RandomBytes(300, 8);
    WriteFile(dir / "a.hex", IntelHex({{0x40, data}}));
    testsupport::Tool sim(DEVSIM_BIN, {"--pty", "--page-size", "128", "--pages", "8", "--flash-out",
                                       (dir / "flash.bin").string()});
    std::string path;
    // Polls for up to 4 seconds until devsim has printed the name of its terminal. The name is
    // taken once its line has a newline, since output read earlier could end in the middle of the
    // path. at + 4 skips " on " and starts the path at its slash.
    for (int i = 0; i < 400 && path.empty(); ++i) {
        const std::string out = sim.OutSoFar();
        const size_t at = out.find(" on /dev/");
        if (at != std::string::npos && out.find('\n', at) != std::string::npos)
            path = out.substr(at + 4, out.find('\n', at) - at - 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(path.empty());
    ToolResult result =
        RunTool(TELVARO_BIN, {"--port", path, "program", "--flash", (dir / "a.hex").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    // SIGTERM makes devsim end, and the flash file is written as it ends. Waiting for the process
    // before opening the file is what makes the content complete.
    sim.Signal(SIGTERM);
    ASSERT_TRUE(sim.Wait().has_value());
    std::ifstream in(dir / "flash.bin", std::ios::binary);
    const Bytes flash((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes expected(128 * 8, 0xFF);
    std::copy(data.begin(), data.end(), expected.begin() + 0x40);
    EXPECT_EQ(flash, expected);
}

// ---- misbehaving lines, images and users ---------------------------------------

// Runs telvaro with standard output and error on the given descriptors (standard input
// /dev/null) and returns its exit status, or -1 when it did not end within timeout.
// TERM is xterm whatever the test's environment says (CI may have none), so that a
// terminal on err is one with cursor controls.
int RunWithDescriptors(const std::vector<std::string>& args, int out, int err,
                       std::chrono::seconds timeout = std::chrono::seconds(60)) {
    // The strings live in vectors that stay unchanged until the fork, because the pointer arrays
    // hand execve the addresses of their characters. Both arrays need the closing null pointer.
    std::vector<std::string> argv{TELVARO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    // TERM is put in first and an inherited one is skipped, so the child sees one entry and not
    // two of which either could win.
    std::vector<std::string> env{"TERM=xterm"};
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "TERM=", 5) != 0) env.emplace_back(*entry);
    std::vector<char*> envPointers;
    for (std::string& entry : env) envPointers.push_back(entry.data());
    envPointers.push_back(nullptr);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The argument and environment arrays are complete before the fork because other threads, such
    // as the simulator's, may be running. After a fork in such a process the child may call just
    // async-signal-safe functions until it executes the program, and allocating memory is not one
    // of them.
    const pid_t pid = fork();
    if (pid == 0) {
        // The copies made by dup2 lack the close-on-exec flag, so descriptors 0, 1 and 2 survive
        // execve while the originals opened with O_CLOEXEC are closed.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(TELVARO_BIN, pointers.data(), envPointers.data());
        // Reached when execve fails. _exit skips the exit handlers and buffers inherited from the
        // test program, and 127 is the shell's status for a command that could not be run.
        _exit(127);
    }
    close(in);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child runs, so the loop can watch the deadline.
    // After the kill a second, blocking waitpid collects the child, which would otherwise remain
    // as a zombie.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child ended by a signal is reported as 128 plus its number, in the manner of a shell, so a
    // crash cannot be mistaken for a normal status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each file has one defect, or is no file to read as an image at all, and the message has to name
// the file and, where there is one, the line. The byte order mark is the exception: that file is
// accepted and its content written.
TEST_F(Telvaro, an_image_is_read_as_the_format_its_start_shows_and_a_defect_is_never_written) {
    Plug();
    TempDir dir;
    const Chunks chunks = {{0x20, RandomBytes(40, 9)}};
    const std::string hex = IntelHex(chunks);
    std::string badLine3 = hex;
    badLine3[badLine3.find('\n', badLine3.find('\n') + 1) + 5] = 'G';  // line 3
    WriteFile(dir / "bad3.hex", badLine3);
    WriteFile(dir / "junk.hex",
              hex.substr(0, hex.find('\n') + 1) + "junk\n" + hex.substr(hex.find('\n') + 1));
    WriteFile(dir / "bom.hex", "\xEF\xBB\xBF" + hex);
    WriteFile(dir / "notes.txt", "flash me\nplease\n");
    WriteFile(dir / "empty.bin", "");
    WriteFile(dir / "end-only.srec", "S00600004844521B\nS9030000FC\n");
    // Cutting from the end record on leaves data records that are all valid. The missing end is
    // the one sign that the file is incomplete.
    WriteFile(dir / "truncated.hex", hex.substr(0, hex.rfind(":00000001FF")));
    // Nobody writes to this pipe, so opening it for reading in the usual way would block without
    // end. The check that it is no regular file has to come before that, and the time limit below
    // would show if it did not.
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        std::ofstream huge(dir / "huge.bin");  // sparse: larger than any flash of the protocol
    }
    // The LL on the first factor makes the whole product 64 bits wide, which it needs: the result
    // is far beyond the range of int. truncate only sets the length, so the file takes almost no
    // space on a file system that supports holes.
    ASSERT_EQ(truncate((dir / "huge.bin").c_str(), 65535LL * 65535 * 16 + 1), 0);
    struct Case {
        std::string file;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"bad3.hex", 65, "bad3.hex: line 3: not a valid Intel HEX record"},
        {"junk.hex", 65, "junk.hex: line 2: not a valid Intel HEX record"},
        {"notes.txt", 65, "neither Intel HEX"},
        {"empty.bin", 65, "empty.bin: holds no data"},
        {"end-only.srec", 65, "end-only.srec: holds no data"},
        {"truncated.hex", 65, "no end record (type 01): the file is truncated"},
        {"fifo", 66, "fifo: not a regular file"},
        {"huge.bin", 65, "larger than any flash of the protocol"},
        {"/dev/zero", 66, "/dev/zero: not a regular file"},
        {"bom.hex", 0, ""},
    };
    for (const Case& c : cases) {
        Plug();
        // Names with a leading slash, such as /dev/zero, are used as they are; the others are
        // looked up in the temporary directory.
        const std::string path = c.file[0] == '/' ? c.file : (dir / c.file).string();
        const auto start = std::chrono::steady_clock::now();
        ToolResult result = Run({"program", "--flash", path});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.file;
        EXPECT_EQ(result.status, c.status) << c.file << ": " << result.err;
        EXPECT_CONTAINS(result.err, c.message);
        if (c.status != 0) {
            // An empty log is stronger than an unchanged flash: the image is judged before the
            // port carries a single request, so a bad file cannot leave a device in its loader.
            EXPECT_TRUE(m_sim.Frames().empty()) << c.file << ": nothing sent for a refused image";
            EXPECT_EQ(m_device->Flash(), ExpectedFlash({})) << c.file;
        } else {
            EXPECT_EQ(m_device->Flash(), ExpectedFlash(chunks)) << c.file;
        }
        m_sim.ClearLog();
    }
}

// A leading zero is refused because "010" could be meant as 10 or as octal 8; hexadecimal needs
// its 0x. The highest address is 253: elsewhere in these tests 254 addresses a device in its
// loader, and 255 is what programming without an address asks.
TEST_F(Telvaro, numbers_are_decimal_or_hex_and_addresses_stop_at_253) {
    Plug();
    TempDir dir;
    WriteFile(dir / "a.hex", IntelHex({{0, {1, 2, 3}}}));
    const std::string image = (dir / "a.hex").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"info", "010"}, 64, "ADDRESS: '010' is not a number from 0 to 253"},
        {{"info", "abc"}, 64, "'abc' is not a number"},
        {{"info", "255"}, 64, "ADDRESS: '255' is not a number from 0 to 253"},
        {{"state", "254"}, 64, "ADDRESS"},
        {{"set-address", "5", "010"}, 64, "NEW: '010'"},
        {{"set-address", "255", "5"}, 64, "OLD: '255'"},
        {{"scan", "--to", "255"}, 64, "--to: '255'"},
        {{"--via", "010", "info", "5"}, 64, "--via: '010'"},
        {{"program", "--address", "010", "--flash", image}, 64, "--address: '010'"},
        {{"program", "--retries", "1x", "--flash", image}, 64, "--retries: '1x'"},
        {{"bogus", "5"}, 64, "'bogus' is not a command"},
        {{"info", "0x05"}, 0, "device 5: information record"},
    };
    for (const Case& c : cases) {
        ToolResult result = Run(c.args);
        EXPECT_EQ(result.status, c.status) << c.message << ": " << result.err;
        // Errors are on one stream and results on the other, so both are searched. The status
        // check above it tells which kind of outcome it was.
        EXPECT_CONTAINS(result.err + result.out, c.message);
    }
    EXPECT_TRUE(m_sim.FindDevice({}, 5).has_value()) << "no address was changed";
    // Command 7 asks a device into programming mode. Together with the address check above, this
    // shows that a number misread in one option did not let the rest of the command go ahead.
    EXPECT_EQ(m_device->CommandCount(7), 0) << "nothing entered programming mode";
}

// The device sits behind relay 9, where two of these combinations would have to reach it. Each
// pair of options contradicts itself or lacks an address, which the command line alone shows, so
// the log must still be empty after all three runs.
TEST_F(Telvaro, program_refuses_options_it_could_not_honour_before_anything_is_sent) {
    Plug({9}, 7);
    TempDir dir;
    WriteFile(dir / "a.hex", IntelHex({{0, RandomBytes(64, 10)}}));
    const std::string image = (dir / "a.hex").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--via", "9", "program", "--flash", image}, "--via needs --address"},
        {{"--via", "9", "program", "--dtr", "--flash", image},
         "--dtr reaches the device on the direct line only"},
        {{"program", "--stay", "--force-work", "--flash", image}, "--force-work"},
    };
    for (const Case& c : cases) {
        ToolResult result = Run(c.args);
        EXPECT_EQ(result.status, 64) << result.err;
        EXPECT_CONTAINS(result.err, c.message);
    }
    EXPECT_TRUE(m_sim.Frames().empty()) << "nothing sent";
}

// Without --address the program asks at 255, where any device on the line answers. Two answers, or
// one spoiled as overlapping answers would be, mean that the image could go to the wrong device.
// The run has to stop before command 7, since that command would reach all of them.
TEST_F(Telvaro, program_at_255_refuses_a_line_where_more_than_one_device_answers) {
    TempDir dir;
    WriteFile(dir / "a.hex", IntelHex({{0, RandomBytes(64, 11)}}));
    struct Case {
        devsim::FaultKind overlap;
        std::string message;
    };
    const std::vector<Case> cases = {
        {devsim::FaultKind::Doubled, "more than one device answered the information query at 255"},
        {devsim::FaultKind::WrongChecksum, "the information query at 255 on"},
    };
    for (const Case& c : cases) {
        Plug();
        m_sim.AddFault({c.overlap, 255, 3});
        ToolResult result = Run({"program", "--flash", (dir / "a.hex").string()});
        EXPECT_EQ(result.status, 69) << result.err;
        EXPECT_CONTAINS(result.err, c.message);
        EXPECT_CONTAINS(result.err, "nothing written");
        EXPECT_EQ(m_device->CommandCount(7), 0) << "no device told to enter programming mode";
        EXPECT_FALSE(m_device->InProgrammingMode());
    }
}

// A run that ends on a missing reply drains the line before it exits: the next run,
// started at once, does not take the late reply for its own device's answer.
TEST_F(Telvaro, a_run_ended_by_a_missing_reply_keeps_the_late_reply_from_the_next_run) {
    Plug();
    // The second device's record is 40 times 0x37, while that of device 5 starts with 41 42. The
    // first bytes of the answer therefore tell which device it came from.
    devsim::Device other;
    other.address = 7;
    other.info = Bytes(40, 0x37);
    m_sim.AddDevice(other);
    devsim::FaultRule late;
    late.address = 5;
    late.command = 3;
    late.times = 1;
    // 560 ms is just past the 500 ms deadline, so the reply arrives about when the first run gives
    // up. times = 1 limits the rule to that run's query.
    late.delay = std::chrono::milliseconds(560);
    m_sim.AddFault(late);
    EXPECT_EQ(Run({"info", "5"}).status, 69);
    const ToolResult next = Run({"--json", "info", "7"});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(json::parse(next.out)["record"].get<std::string>().substr(0, 4), "3737") << next.out;
}

// Covers the late reply in two places: within a scan, where the next address is asked while it is
// under way, and between two runs, where it may wait on the line before the port is opened again.
TEST_F(Telvaro, a_late_reply_is_never_taken_for_another_address) {
    Plug();
    // Device 5 answers 700 ms late, past the 500 ms deadline; device 7 answers at once.
    devsim::Device other;
    other.address = 7;
    other.info = Bytes(40, 0x37);
    m_sim.AddDevice(other);
    devsim::FaultRule late;
    late.address = 5;
    late.command = 3;
    late.delay = std::chrono::milliseconds(700);
    m_sim.AddFault(late);
    struct Case {
        std::vector<std::string> args;
        json devices;
    };
    // With the usual deadline device 5 is missed, and its late answer must not be credited to 6 or
    // 7. With 1500 ms the same answer is in time, and both devices are listed.
    const std::vector<Case> cases = {
        {{"--json", "scan", "--from", "4", "--to", "7"}, json::parse("[7]")},
        {{"--json", "scan", "--from", "4", "--to", "7", "--timeout", "1500"}, json::parse("[5,7]")},
    };
    for (const Case& c : cases) {
        ToolResult result = Run(c.args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(json::parse(result.out)["devices"], c.devices) << result.out;
        // Lets a reply that is still delayed go out before the next run starts, so that it cannot
        // disturb that run.
        m_sim.WaitUntilAnswered(std::chrono::seconds(3));
    }
    // The late reply to one run is still on the line when the next one asks.
    EXPECT_EQ(Run({"info", "5"}).status, 69);
    ASSERT_TRUE(m_sim.WaitUntilAnswered(std::chrono::seconds(3)));
    // No device has address 6, so any answer this run reported would be the old reply from device
    // 5.
    ToolResult next = Run({"info", "6"});
    EXPECT_EQ(next.status, 69) << next.out;
    EXPECT_CONTAINS(next.err, "device 6 did not answer (information query)");
}

TEST_F(Telvaro, a_short_information_record_is_shown_as_short) {
    Plug();
    // Changes the record on the programming device, whose hook is what answers the query, so the
    // reply carries 12 bytes instead of 40. The other device object made by Plug still has the
    // long record.
    m_device->SetInfo(
        Bytes{0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c});
    ToolResult text = Run({"info", "5"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_CONTAINS(text.out, "device 5: short information record (12 of 40 bytes)");
    // The hex column keeps the width of a full row, so the text column stays in line, and nothing
    // is printed for the bytes that were not sent.
    EXPECT_CONTAINS(text.out,
                    "  00  41 42 43 44 45 46 47 48 49 4a 4b 4c              |ABCDEFGHIJKL|");
    EXPECT_CONTAINS(text.out, "status (byte 36): not sent");
    EXPECT_EQ(text.out.find("00 00 00"), std::string::npos) << "no padding shown: " << text.out;
    json info = json::parse(Run({"--json", "info", "5"}).out);
    EXPECT_EQ(info["record"], "4142434445464748494a4b4c");
    EXPECT_EQ(info["length"], 12);
    EXPECT_EQ(info["short"], true);
    // Byte 36 lies beyond the 12 bytes received. The JSON says null there, because a 0 could be
    // taken for a status that the device had sent.
    EXPECT_TRUE(info["status"].is_null());
}

// Each case arranges one failure through setUp, which runs after Plug and so can add faults or
// plug a different device. The same checks then follow for all: status, message, and whether the
// device was left in its loader.
TEST_F(Telvaro, each_failure_is_named_from_the_librarys_error_record) {
    TempDir dir;
    WriteFile(dir / "a.bin", std::string(4 * kPageSize, '\x01'));
    WriteFile(dir / "e.hex", IntelHex({{4, {0x11, 0x22}}}));
    WriteFile(dir / "big-page.hex", IntelHex({{0, RandomBytes(16, 12)}}));
    const std::string flash = (dir / "a.bin").string(), eeprom = (dir / "e.hex").string();
    struct Case {
        std::string name;
        std::function<void()> setUp;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string message;
        bool leftInLoader;
        // The default lets the other cases leave this field out. It is set for the relay case,
        // where the page size makes the run impossible and the count of page writes has to stay 0.
        bool nothingWritten = false;
    };
    // In the first case the hook silences the device when two writes have been counted, so pages 0
    // and 1 are stored and page 2 gets no reply; the loader keeps it because its flash is
    // incomplete. A failed EEPROM write, in the second case, does not keep the device there. In
    // the relay case the record is set after the new Plug, since Plug builds one with 64-byte
    // pages.
    const std::vector<Case> cases = {
        {"device gone mid-run",
         [this] {
             devsim::ProgrammingDevice& device = *m_device;
             m_sim.SetRequestHook([&device](const devsim::Request& request) {
                 if (request.command == 9 && device.CommandCount(9) == 2) device.SetSilent(true);
                 return device.Handle(request);
             });
         },
         {"program", "--retries", "1", "--flash", flash},
         {},
         69,
         "device stopped answering at page 2",
         true},
        {"checksum fault on an EEPROM write",
         [this] {
             m_sim.AddFault({devsim::FaultKind::WrongChecksum, 254, 10});
         },
         {"program", "--retries", "0", "--eeprom", eeprom},
         {},
         74,
         "EEPROM byte 4: bad checksum (after 0 retries",
         false},
        {"absent device",
         [] {},
         {"program", "--address", "6", "--flash", flash},
         {},
         69,
         "device 6 did not acknowledge the command that enters programming mode (no reply); "
         "nothing "
         "written; the device did not enter programming mode",
         false},
        {"not a serial port",
         [] {},
         {"info", "5"},
         {{"TELVARO_PORT", "/dev/null"}},
         69,
         "/dev/null: not a serial port",
         false},
        {"relay path too long for the page size",
         [this] {
             Plug(std::vector<uint8_t>(26, 9), 7);
             m_device->SetRecord(devsim::ProgramInfoRecord(256, 8, 16));
         },
         {"--via", "9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9", "program", "--address",
          "7", "--flash", (dir / "big-page.hex").string()},
         {},
         64,
         "flash pages of 256 bytes do not fit a frame through a relay path of 26 hops (at most "
         "25 hops for this page size)",
         false,
         true},
    };
    for (const Case& c : cases) {
        Plug();
        c.setUp();
        ToolResult result = Run(c.args, c.env);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
        EXPECT_CONTAINS(result.err, c.message);
        EXPECT_EQ(m_device->InProgrammingMode(), c.leftInLoader) << c.name;
        if (c.nothingWritten) {
            EXPECT_EQ(m_device->CommandCount(9), 0) << c.name;
        }
    }
}

// A failing command with --json prints an object on standard output and still its message on
// standard error, so scripts and people are both served. The object's status is the same number as
// the exit status.
TEST_F(Telvaro, json_failure_object_and_output_write_errors) {
    Plug();
    ToolResult absent = Run({"--json", "info", "7"});
    EXPECT_EQ(absent.status, 69);
    json failure = json::parse(absent.out);
    EXPECT_EQ(failure["error"], "noReply");
    EXPECT_EQ(failure["status"], 69);
    EXPECT_CONTAINS(failure["message"].get<std::string>(), "device 7 did not answer");
    EXPECT_CONTAINS(absent.err, "device 7 did not answer");
    json usage = json::parse(Run({"--json", "info", "x"}).out);
    EXPECT_EQ(usage["error"], "usage");

    // /dev/full can be opened like any file, and writes to it fail as on a full disk. The query
    // itself succeeds here, so the 74 comes from the lost output alone.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_EQ(RunWithDescriptors({"--port", m_pty.slavePath(), "--json", "info", "5"}, full, null),
              74);
    close(full);
    close(null);
}

// `telvaro program ... | head -2` and a dropped session: a closed output never cuts a
// run short; the write error is reported when the device is safe.
TEST_F(Telvaro, a_closed_output_never_interrupts_programming) {
    Plug();
    TempDir dir;
    const Bytes data = RandomBytes(kPageSize * kPages, 13);
    WriteFile(dir / "a.bin", std::string(data.begin(), data.end()));
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    // With the reading ends closed before the start, the first write to either stream fails. Such
    // a write also raises SIGPIPE, which by default would end the process in the middle of the
    // flash.
    close(out[0]);
    close(err[0]);
    const int status = RunWithDescriptors(
        {"--port", m_pty.slavePath(), "program", "--flash", (dir / "a.bin").string()}, out[1],
        err[1]);
    close(out[1]);
    close(err[1]);
    // The status reports the lost output although the device is complete. The next two checks hold
    // the order: the whole image first, then the return to work mode, and the error last.
    EXPECT_EQ(status, 74);
    EXPECT_EQ(m_device->Flash(), data) << "the whole image was written";
    EXPECT_FALSE(m_device->InProgrammingMode());
}

TEST_F(Telvaro, a_stop_is_acted_on_within_one_exchange_while_retrying_or_entering) {
    TempDir dir;
    WriteFile(dir / "a.bin", std::string(4 * kPageSize, '\x02'));
    struct Case {
        int silentCommand;
        std::vector<std::string> args;
        int signals;
        std::string message;
        std::chrono::seconds bound;
    };
    // One write waits 3 s for its reply, the return to work mode 3 x 0.5 s; a second
    // signal ends the program at once.
    const std::vector<Case> cases = {
        {9, {"--retries", "100"}, 1, "interrupted by SIGINT", std::chrono::seconds(8)},
        {8,
         {},
         1,
         "interrupted by SIGINT while entering programming mode",
         std::chrono::seconds(8)},
        {9, {"--retries", "100"}, 2, "second signal: ending at once", std::chrono::seconds(2)},
    };
    for (const Case& c : cases) {
        Plug();
        // The silent rule applies to address 254 and the one command of the case, so the run gets
        // as far as that request and then waits. With --retries 100 and 3 seconds a try it would
        // go on for minutes, so ending within 8 seconds shows that the stop cuts the retries off.
        m_sim.AddFault({devsim::FaultKind::Silent, 254, c.silentCommand});
        std::vector<std::string> args{"--port", m_pty.slavePath(), "program", "--flash",
                                      (dir / "a.bin").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        m_sim.ClearLog();
        testsupport::Tool tool(TELVARO_BIN, args);
        // Signalled once the line has carried the request left unanswered (a direct
        // line: the command is the frame's fourth byte).
        const auto sent = [&] {
            for (const devsim::LoggedFrame& frame : m_sim.Frames())
                if (frame.bytes.size() > 3 && frame.bytes[3] == c.silentCommand) return true;
            return false;
        };
        const auto waitEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The lambda searches the frames logged since ClearLog. Waiting for the request itself
        // puts the signal inside an exchange, which is the moment this test is about.
        while (!sent() && std::chrono::steady_clock::now() < waitEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(sent()) << "the run never got there";
        const auto signalled = std::chrono::steady_clock::now();
        for (int i = 0; i < c.signals; ++i) {
            // Two signals sent together could merge into one: the second waits for the first.
            if (i > 0) {
                ASSERT_TRUE(tool.SignalTaken(SIGINT));
            }
            tool.Signal(SIGINT);
        }
        std::optional<ToolResult> result = tool.Wait(std::chrono::seconds(30));
        ASSERT_TRUE(result.has_value());
        // The time runs from just before the first signal, so in the case with two signals it
        // includes the wait for the first to be taken.
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, c.bound) << c.message;
        EXPECT_EQ(result->status, 130) << result->err;
        EXPECT_CONTAINS(result->err, c.message);
    }
}

// The reply comes 400 ms after the request and is valid, so the exchange succeeds although the
// signal fell into it. The run must still end as interrupted, with 128 + 15 = 143, and not print a
// result as if nothing had happened.
TEST_F(Telvaro, a_query_reports_a_stop_that_came_during_its_exchange) {
    Plug();
    devsim::FaultRule slow;
    slow.command = 3;
    slow.delay = std::chrono::milliseconds(400);  // inside the 500 ms deadline
    m_sim.AddFault(slow);
    testsupport::Tool tool(TELVARO_BIN, {"--port", m_pty.slavePath(), "info", "5"});
    ASSERT_TRUE(m_sim.WaitForFrames(1, std::chrono::seconds(10)));
    tool.Signal(SIGTERM);
    std::optional<ToolResult> result = tool.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 143) << result->err;
    EXPECT_CONTAINS(result->err, "interrupted by SIGTERM");
}

// Two devices at address 5 on one bus, the second answering its information query
// 700 ms late: the run is refused as severalDevices before any page is written, and
// both devices are sent back to work mode.
TEST(telvaro_bus, a_second_device_answering_late_is_refused_before_any_page) {
    // Each simulator on the hub has a device object of its own, which lets the test ask both about
    // their mode and their page writes. The devices vector is declared after the hub, so the hooks
    // refer to objects that last until the end of the test body.
    testsupport::PtyHub hub(2);
    std::vector<std::unique_ptr<devsim::ProgrammingDevice>> devices;
    for (size_t i = 0; i < 2; ++i) {
        devices.push_back(std::make_unique<devsim::ProgrammingDevice>(
            std::vector<uint8_t>{}, 5, devsim::ProgramInfoRecord(kPageSize, kPages, kEepromSize)));
        hub.sim(i).SetRequestHook(devices[i]->Hook());
    }
    devsim::FaultRule late;
    late.command = 3;
    late.delay = std::chrono::milliseconds(700);
    hub.sim(1).AddFault(late);
    hub.StartAll();
    TempDir dir;
    WriteFile(dir / "a.bin", std::string(kPageSize * 2, '\x07'));
    const ToolResult result =
        RunTool(TELVARO_BIN, {"--port", hub.linePath(), "--json", "program", "--address", "5",
                              "--flash", (dir / "a.bin").string()});
    EXPECT_EQ(result.status, 69) << result.err;
    EXPECT_EQ(json::parse(result.out).value("error", ""), "severalDevices") << result.out;
    for (size_t i = 0; i < 2; ++i) {
        // The second device's replies can lag behind the end of the tool. Waiting until its
        // simulator has answered makes the counts and the mode below final.
        ASSERT_TRUE(hub.sim(i).WaitUntilAnswered(std::chrono::seconds(5)));
        EXPECT_EQ(devices[i]->CommandCount(9), 0) << i;
        EXPECT_FALSE(devices[i]->InProgrammingMode()) << i;
    }
}

// A stop that comes while a run that wrote everything returns the device to work mode
// changes nothing: the exit status is the status the JSON gives.
TEST_F(Telvaro, a_signal_during_the_final_leave_keeps_the_exit_status_of_the_outcome) {
    Plug();
    TempDir dir;
    WriteFile(dir / "a.bin", std::string(kPageSize, '\x05'));
    devsim::FaultRule slow;
    slow.command = 11;
    slow.delay = std::chrono::milliseconds(300);  // inside the 500 ms deadline
    m_sim.AddFault(slow);
    testsupport::Tool tool(TELVARO_BIN, {"--port", m_pty.slavePath(), "--json", "program",
                                         "--flash", (dir / "a.bin").string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The count reaches 1 when the device has handled the return to work mode, while its reply is
    // still held back for 300 ms. The signal therefore falls between the work being done and the
    // tool knowing it.
    while (m_device->CommandCount(11) < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    tool.Signal(SIGINT);
    std::optional<ToolResult> result = tool.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(result.has_value());
    const json outcome = json::parse(result->out);
    // The default -1 makes a missing status key fail the comparison, since no exit status has that
    // value.
    EXPECT_EQ(outcome.value("status", -1), result->status) << result->out << result->err;
    EXPECT_EQ(result->status, 0) << result->err;
    EXPECT_FALSE(m_device->InProgrammingMode());
}

// A device waiting in its loader answers neither its address nor the information
// query: a resume that asks for either is refused before a byte is sent, and one that
// writes nothing leaves the device waiting.
TEST_F(Telvaro, a_resume_checks_what_it_resumes_and_leaves_what_it_does_not_finish) {
    TempDir dir;
    WriteFile(dir / "a.bin", std::string(kPageSize, '\x06'));
    const std::string image = (dir / "a.bin").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string said;
        bool anythingSent;
    };
    const std::vector<Case> cases = {
        {{"--address", "5"}, 64, "--resume cannot be combined with --address", false},
        {{"--require-info", "0=FFFF"}, 64, "--resume cannot be combined with", false},
        {{"--dry-run"}, 0, "would write", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        Plug();
        // Puts the device into its loader directly instead of by an interrupted run, so the
        // command counts start at 0. Clearing the log afterwards leaves just the frames of the run
        // under test.
        m_device->EnterProgrammingMode();
        m_sim.ClearLog();
        std::vector<std::string> args{"--json", "program", "--resume", "--flash", image};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolResult result = Run(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_CONTAINS(result.out + result.err, c.said);
        const json outcome = json::parse(result.out);
        EXPECT_EQ(outcome.value("status", -1), c.status);
        if (c.status != 0) {
            EXPECT_EQ(outcome.value("error", ""), "resumeUnchecked");
        }
        // The two refusals are decided from the options, with no frame sent. The dry run does talk
        // to the loader, but it neither writes a page (9) nor sends the device back to work mode
        // (11).
        EXPECT_EQ(!m_sim.Frames().empty(), c.anythingSent);
        EXPECT_TRUE(m_device->InProgrammingMode()) << "the device waits on";
        EXPECT_EQ(m_device->CommandCount(9), 0);
        EXPECT_EQ(m_device->CommandCount(11), 0);
    }
}

// The expected text is built from the library's own constants, so the test follows a change of the
// parameters and fails if the program prints other values. The count of newlines keeps the version
// on one line, as scripts that read it expect.
TEST(telvaro_version, names_the_scrambling_parameters_of_the_library) {
    ToolResult result = RunTool(TELVARO_BIN, {"--version"});
    EXPECT_EQ(result.status, 0);
    char expected[96];
    std::snprintf(expected, sizeof expected,
                  "(scrambling: seed 0x%04X, counter start 0x%02X, step 0x%02X)", SCRAMBLE_SEED,
                  RNG_COUNTER_START, RNG_COUNTER_STEP);
    EXPECT_CONTAINS(result.out, expected);
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << "one line";
}

// Entering takes two steps, and here the second fails: the device is in its loader but does not
// give its program information (8). If the return (11) is answered, the message can say work mode.
// If that is silent too, the device stays in the loader, and the message may say just that this is
// possible.
TEST_F(Telvaro, a_failed_entry_says_where_the_device_was_left) {
    TempDir dir;
    WriteFile(dir / "a.bin", std::string(kPageSize, '\x03'));
    struct Case {
        std::vector<int> silentCommands;
        std::string message;
        bool inLoader;
    };
    const std::vector<Case> cases = {
        {{8},
         "did not give its program information (no reply); nothing written; device back in "
         "work mode",
         false},
        {{8, 11},
         "did not acknowledge the return to work mode: it may still be in programming mode",
         true},
    };
    for (const Case& c : cases) {
        Plug();
        // A rule names one command, so two silent commands need two rules. Both are for address
        // 254, where a device in its loader is asked, so the entry command sent to address 5 still
        // works.
        for (int command : c.silentCommands)
            m_sim.AddFault({devsim::FaultKind::Silent, 254, command});
        ToolResult result = Run({"program", "--address", "5", "--flash", (dir / "a.bin").string()});
        EXPECT_EQ(result.status, 69) << result.err;
        EXPECT_CONTAINS(result.err, c.message);
        EXPECT_EQ(m_device->InProgrammingMode(), c.inLoader);
    }
}

TEST_F(Telvaro, the_progress_bar_fits_the_terminal_and_trace_lines_stay_off_it) {
    Plug();
    devsim::ProgrammingDevice& device = *m_device;
    // The delay of 30 ms a page spreads the run over about a second, so that the bar is drawn
    // several times and not just at its end.
    m_sim.SetRequestHook([&device](const devsim::Request& request) {
        if (request.command == 9) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return device.Handle(request);
    });
    TempDir dir;
    const Bytes data = RandomBytes(kPageSize * kPages, 14);
    WriteFile(dir / "a.bin", std::string(data.begin(), data.end()));
    for (int columns : {40, 80}) {
        testsupport::PtyPair terminal;
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = 24;
        // The size set on the master end is what a program on the other end reads as its
        // terminal's width. It is set before the tool starts, so the first bar already has to fit.
        ASSERT_EQ(ioctl(terminal.master(), TIOCSWINSZ, &size), 0);
        const int err = open(terminal.slavePath().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::atomic<int> status{-1};  // read by this thread while the run goes on
        // The tool runs from a second thread while this one reads the terminal. Without a reader
        // the terminal's buffer could fill up and the tool would block in the middle of a write.
        std::thread run([&] {
            status = RunWithDescriptors({"--port", m_pty.slavePath(), "--trace", "program",
                                         "--flash", (dir / "a.bin").string()},
                                        out, err);
        });
        std::string shown;
        while (status < 0) {
            const Bytes bytes = terminal.ReadAvailable(50);
            shown.append(bytes.begin(), bytes.end());
            if (bytes.empty() && status >= 0) break;
        }
        run.join();
        // Output can still be in the terminal after the tool has ended, so it is collected once
        // more before the descriptor is closed.
        const Bytes rest = terminal.ReadAvailable(100);
        shown.append(rest.begin(), rest.end());
        close(err);
        close(out);
        EXPECT_EQ(status, 0);
        // What each redraw leaves on screen: the text after the last carriage return
        // of each line.
        int bars = 0;
        std::istringstream lines(shown);
        std::string line;
        while (std::getline(lines, line)) {
            std::string segment;
            std::istringstream parts(line);
            // A carriage return starts a redraw on the same line, so each part between two of them
            // is one drawing of the bar. The text before the sequence that clears the rest of the
            // line is what a person would see.
            while (std::getline(parts, segment, '\r')) {
                const std::string visible = segment.substr(0, segment.find("\x1b[K"));
                if (visible.find("programming") == std::string::npos) continue;
                ++bars;
                // Strictly less than the width: a bar that fills the last column could make the
                // terminal wrap, and the next carriage return would then go back to the wrong
                // line.
                EXPECT_LT(visible.size(), static_cast<size_t>(columns)) << visible;
            }
            // What stays on a line is the text after its last carriage return. A trace line must
            // have a line of its own and not be appended to a bar.
            const std::string last =
                line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
            EXPECT_FALSE(last.find("programming") != std::string::npos &&
                         last.find(" ms] ") != std::string::npos)
                << "a trace line on the bar's line: " << last;
        }
        // More than one bar shows that the checks in the loop had something to look at.
        EXPECT_GT(bars, 1) << shown;
    }
}

// Runs the scan once as text and once as JSON, and stops both on the way. The range goes to 60,
// and an address where nobody answers takes up to the 500 ms deadline, so the scan is far from
// finished when the signal comes.
TEST_F(Telvaro, scan_prints_each_device_as_found_and_a_stop_keeps_what_was_found) {
    for (bool asJson : {false, true}) {
        Plug();
        m_sim.ClearLog();
        std::vector<std::string> args{"--port", m_pty.slavePath(), "scan", "--to", "60"};
        if (asJson) args.insert(args.begin(), "--json");
        testsupport::Tool tool(TELVARO_BIN, args);
        // Addresses 0 to 5, the confirmation of 5, then 6 and 7.
        ASSERT_TRUE(m_sim.WaitForFrames(9, std::chrono::seconds(20)));
        if (!asJson) {
            // Read before the signal is sent, so the line must have left the program's buffer at
            // once. Output that was held back until the end would be missing here.
            EXPECT_NE(tool.OutSoFar().find("device 5 answered"), std::string::npos)
                << "printed while the scan goes on";
        }
        tool.Signal(SIGINT);
        std::optional<ToolResult> result = tool.Wait(std::chrono::seconds(10));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->status, 130) << result->err;
        EXPECT_CONTAINS(result->err, "interrupted by SIGINT");
        if (asJson) {
            // Parsing the whole output fails if there is anything beside the one object. complete
            // is false, and devices still holds what was found up to then.
            json scan = json::parse(result->out);  // one object
            EXPECT_EQ(scan["devices"], json::parse("[5]"));
            EXPECT_EQ(scan["complete"], false);
            EXPECT_EQ(scan["error"], "interrupted");
            EXPECT_EQ(scan["status"], 130);
        } else {
            EXPECT_CONTAINS(result->out, "1 device answered between 0 and ");
            EXPECT_CONTAINS(result->out, "(interrupted)");
        }
    }
}

// 254 addresses at 20 ms come to about 5 seconds, against 127 seconds at 500 ms. The limit of 60
// seconds lies between the two, with room for a slow machine, and still shows that the option is
// applied to each address.
TEST_F(Telvaro, scan_with_a_short_timeout_covers_the_whole_line_in_seconds) {
    Plug();
    const auto start = std::chrono::steady_clock::now();
    ToolResult result = Run({"--json", "scan", "--timeout", "20"});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(result.status, 0) << result.err;
    json scan = json::parse(result.out);
    EXPECT_EQ(scan["devices"], json::parse("[5]"));
    EXPECT_EQ(scan["timeoutMs"], 20);
    EXPECT_LT(seconds, 60.0) << "the default deadline takes over two minutes";
    // Stored with the test's result, so the duration can be followed in a report even while the
    // test passes.
    RecordProperty("scan_0_253_seconds", std::to_string(seconds));
    std::printf("scan 0..253 with --timeout 20: %.1f s\n", seconds);
}

}  // namespace

// ---- production: several ports, serial numbers, the record, the guard -----------

// A device like the fixture's, on a pseudo-terminal of its own, for runs on several
// ports. info: its information record.
class Station {
public:
    // Record and hook are in place before the simulator starts, so the first request already meets
    // the complete device. The device sits at address 5 on the direct line, with the same memory
    // sizes as the fixture's, so ExpectedFlash applies here as well.
    explicit Station(Bytes info) : m_sim(m_pty.master()) {
        m_device = std::make_unique<devsim::ProgrammingDevice>(
            std::vector<uint8_t>{}, 5, devsim::ProgramInfoRecord(kPageSize, kPages, kEepromSize));
        m_device->SetInfo(info);
        m_sim.SetRequestHook(m_device->Hook());
        m_sim.Start();
    }
    ~Station() { m_sim.Stop(); }
    // A copy is ruled out because the hook and the simulator refer to members of this very object.
    // Tests keep stations behind unique_ptr, which leaves each one where it was made when the
    // vector grows.
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    const std::string& port() const { return m_pty.slavePath(); }
    devsim::ProgrammingDevice& device() { return *m_device; }
    devsim::DeviceSimulator& sim() { return m_sim; }

private:
    testsupport::PtyPair m_pty;
    std::unique_ptr<devsim::ProgrammingDevice> m_device;  // outlives the simulator's thread
    devsim::DeviceSimulator m_sim;
};

// Brings any text to the 40 bytes of a full information record: shorter text is filled with dots
// and longer text is cut.
Bytes InfoText(const std::string& text) {
    Bytes info(text.begin(), text.end());
    info.resize(40, '.');
    return info;
}

// n stations, each with the information record "TV-100...".
std::vector<std::unique_ptr<Station>> Stations(size_t n) {
    std::vector<std::unique_ptr<Station>> stations;
    for (size_t i = 0; i < n; ++i)
        stations.push_back(std::make_unique<Station>(InfoText("TV-100")));
    return stations;
}

// n stations whose devices answer every page write `delay` late, so that a run lasts.
std::vector<std::unique_ptr<Station>> SlowStations(size_t n, std::chrono::milliseconds delay) {
    // Delays the replies to command 9 alone, so queries and the entry into programming mode stay
    // fast. A full image of 32 pages then lasts at least 32 times the delay.
    auto stations = Stations(n);
    for (auto& station : stations) {
        devsim::FaultRule slow;
        slow.command = 9;
        slow.delay = delay;
        station->sim().AddFault(slow);
    }
    return stations;
}

// Repeats --port for each station in the order of the vector. Results and serial numbers follow
// that order, which lets the tests compare them by index.
std::vector<std::string> PortArgs(const std::vector<std::unique_ptr<Station>>& stations) {
    std::vector<std::string> args;
    for (const auto& station : stations) args.insert(args.end(), {"--port", station->port()});
    return args;
}

// Each line has to be a JSON value of its own. json::parse throws on a line that is cut or mixed
// up, which fails the test that called this.
std::vector<json> JsonLines(const fs::path& path) {
    std::vector<json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

// Programs three devices in one run and checks each for the same image with a different number,
// then runs the same command again with one device silent. The serial file has to move on by three
// both times.
TEST(telvaro_production, several_ports_are_programmed_at_once_each_with_its_own_serial_number) {
    TempDir dir;
    // 900 bytes from 0x40 end at address 963, so they touch pages 1 to 15. That is where the 15
    // pages in the expected byte count come from.
    const Chunks flash = {{0x40, RandomBytes(900, 21)}};
    WriteFile(dir / "a.hex", IntelHex(flash));
    // The EEPROM image holds a placeholder where the serial number goes: the number wins.
    WriteFile(dir / "e.hex", IntelHex({{0x10, Bytes(12, 0xEE)}}));
    auto stations = Stations(3);
    std::vector<std::string> args = PortArgs(stations);
    args.insert(args.end(), {"program", "--flash", (dir / "a.hex").string(), "--eeprom",
                             (dir / "e.hex").string(), "--serial", "0x10203", "--serial-at",
                             "0x14:3", "--serial-file", (dir / "next").string(), "--record",
                             (dir / "record.jsonl").string()});
    ToolResult result = RunTool(TELVARO_BIN, args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_CONTAINS(result.out, "PORT");
    const std::vector<json> record = JsonLines(dir / "record.jsonl");
    ASSERT_EQ(record.size(), 3u);
    for (size_t i = 0; i < stations.size(); ++i) {
        devsim::ProgrammingDevice& device = stations[i]->device();
        EXPECT_EQ(device.Flash(), ExpectedFlash(flash)) << i;
        EXPECT_FALSE(device.InProgrammingMode()) << i;
        const uint32_t serial = 0x10203 + static_cast<uint32_t>(i);  // in the order given
        Bytes eeprom(kEepromSize, 0xFF);
        std::fill(eeprom.begin() + 0x10, eeprom.begin() + 0x1C, 0xEE);
        // The number is stored with its lowest byte first: 0x10203 becomes 03 02 01 at 0x14 to
        // 0x16. The placeholder covers 0x10 to 0x1B, so the bytes on both sides of the number must
        // still be 0xEE.
        for (int b = 0; b < 3; ++b) eeprom[0x14 + b] = static_cast<uint8_t>(serial >> (8 * b));
        EXPECT_EQ(device.Eeprom(), eeprom) << i;
        EXPECT_CONTAINS(result.out, stations[i]->port() + ": wrote");
        // The ports run side by side, so the order of lines in the record is not fixed. Each line
        // is looked up by its port instead.
        const auto line = std::find_if(record.begin(), record.end(), [&](const json& entry) {
            return entry["port"] == stations[i]->port();
        });
        ASSERT_NE(line, record.end());
        EXPECT_EQ((*line)["serial"], serial);
        EXPECT_EQ((*line)["result"], "ok");
        EXPECT_EQ((*line)["status"], 0);
        EXPECT_EQ((*line)["info"].get<std::string>().substr(0, 12), "54562d313030");  // TV-100
        EXPECT_EQ((*line)["sha256"].get<std::string>().size(), 64u);
        // 15 pages of 64 bytes and the 12 EEPROM bytes give 972. The serial number replaces three
        // of those 12 and adds none.
        EXPECT_EQ((*line)["bytes"], 15 * kPageSize + 12);
        EXPECT_NE((*line)["time"].get<std::string>().find('T'), std::string::npos);
    }
    // The next run goes on from the file; a failed device's number is never handed out again.
    EXPECT_EQ(ReadFile(dir / "next"), std::to_string(0x10203 + 3) + "\n");
    // The same command again: the file's number wins over --serial's.
    stations[1]->device().SetSilent(true);
    args = PortArgs(stations);
    args.insert(args.end(), {"--quiet", "program", "--flash", (dir / "a.hex").string(), "--serial",
                             "0x10203", "--serial-at", "0x14:3", "--serial-file",
                             (dir / "next").string(), "--record", (dir / "record.jsonl").string()});
    result = RunTool(TELVARO_BIN, args);
    EXPECT_EQ(result.status, 69) << result.err;
    // Six numbers are gone after two runs of three, although one of the six was not written to a
    // device.
    EXPECT_EQ(ReadFile(dir / "next"), std::to_string(0x10203 + 6) + "\n");
    const std::vector<json> more = JsonLines(dir / "record.jsonl");
    ASSERT_EQ(more.size(), 6u);
    std::vector<uint64_t> serials;
    for (const json& entry : more) serials.push_back(entry["serial"]);
    std::sort(serials.begin(), serials.end());
    // On a sorted list std::unique returns the end exactly when there is no repeat, so this
    // compares the numbers of both runs with each other.
    EXPECT_EQ(std::unique(serials.begin(), serials.end()), serials.end());
    // Entries 0 to 2 are from the first run, so the failed port's line is looked for among the
    // three lines that the second run added.
    for (size_t i = 3; i < 6; ++i)
        if (more[i]["port"] == stations[1]->port()) {
            EXPECT_EQ(more[i]["result"], "failed");
            EXPECT_EQ(more[i]["status"], 69);
            EXPECT_EQ(more[i]["serialWritten"], false);
        }
}

// Mixes working and failing devices and checks the overall status, the summary row of each port
// and the closing list of failed ports. In the last case a silent device gives 69 and a refused
// page 74, and the run ends with 74.
TEST(telvaro_production, the_run_takes_the_most_severe_status_and_names_each_failed_port) {
    TempDir dir;
    const Chunks flash = {{0, RandomBytes(3 * kPageSize, 22)}};
    WriteFile(dir / "a.hex", IntelHex(flash));
    enum Setup { Ok, Silent, WrongKind, PageRefused };
    struct Case {
        std::vector<Setup> setups;
        int status;
        std::vector<std::string> words;  // each port's result in the summary
    };
    const std::vector<Case> cases = {
        {{Ok, Silent}, 69, {"ok", "refused (69)"}},  // no record to check
        {{WrongKind, Ok}, 65, {"refused (65)", "ok"}},
        {{Silent, PageRefused, Ok}, 74, {"refused (69)", "failed (74)", "ok"}},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<Station>> stations;
        for (Setup setup : c.setups) {
            stations.push_back(
                std::make_unique<Station>(InfoText(setup == WrongKind ? "TV-200" : "TV-100")));
            if (setup == Silent) stations.back()->device().SetSilent(true);
            if (setup == PageRefused) stations.back()->device().RefusePage(1, -1);
        }
        std::vector<std::string> args = PortArgs(stations);
        // The bytes 54 56 2d 31 are the text "TV-1". They match the record "TV-100" and not
        // "TV-200", whose fourth byte is 32, so the wrong kind of device is told apart before
        // anything is sent to its loader.
        args.insert(args.end(), {"program", "--flash", (dir / "a.hex").string(), "--retries", "1",
                                 "--require-info", "0=54562d31"});
        ToolResult result = RunTool(TELVARO_BIN, args);
        EXPECT_EQ(result.status, c.status) << result.err;
        std::string failed;
        for (size_t i = 0; i < stations.size(); ++i) {
            const std::string& port = stations[i]->port();
            // The port's name with two blanks behind it is the start of its row in the summary
            // table. In messages about the port a colon follows instead.
            const size_t row = result.out.find(port + "  ");
            ASSERT_NE(row, std::string::npos) << port;
            EXPECT_EQ(result.out.substr(row, result.out.find('\n', row) - row).find(c.words[i]) !=
                          std::string::npos,
                      true)
                << result.out;
            devsim::ProgrammingDevice& device = stations[i]->device();
            if (c.setups[i] == Ok) {
                EXPECT_EQ(device.Flash(), ExpectedFlash(flash));
            }
            if (c.setups[i] == WrongKind) {
                EXPECT_EQ(device.CommandCount(7), 0);  // never asked into programming mode
                EXPECT_EQ(device.Flash(), Bytes(kPageSize * kPages, 0xFF));
            }
            // Builds the list in the order of the ports, separated by a comma and a blank, just as
            // the message on standard error is expected to have it.
            if (c.setups[i] != Ok) failed += (failed.empty() ? "" : ", ") + port;
        }
        EXPECT_CONTAINS(result.err, "devices failed: " + failed);
    }
}

// The failing port comes first, which shows that its failure neither ends the run nor changes the
// order. The entry of the good port has no error key at all, so readers can test for the key.
TEST(telvaro_production, json_of_a_run_on_several_ports_is_one_array_with_each_port) {
    TempDir dir;
    WriteFile(dir / "a.hex", IntelHex({{0, RandomBytes(kPageSize, 23)}}));
    auto stations = Stations(2);
    stations[0]->device().SetSilent(true);
    std::vector<std::string> args = PortArgs(stations);
    args.insert(args.end(), {"--json", "program", "--flash", (dir / "a.hex").string()});
    ToolResult result = RunTool(TELVARO_BIN, args);
    EXPECT_EQ(result.status, 69);
    const json list = json::parse(result.out);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["port"], stations[0]->port());
    EXPECT_EQ(list[0]["status"], 69);
    EXPECT_EQ(list[0]["error"], "noReply");
    EXPECT_EQ(list[1]["port"], stations[1]->port());
    EXPECT_EQ(list[1]["flash"]["pages"], 1);
    EXPECT_FALSE(list[1].contains("error"));
}

TEST(telvaro_production, a_stop_ends_every_port_within_one_exchange_each_left_by_the_policy) {
    TempDir dir;
    WriteFile(dir / "a.bin", std::string(kPages * kPageSize, '\x05'));
    // At 150 ms a page the full image needs almost 5 seconds, so after two writes on each port
    // plenty is left to interrupt.
    auto stations = SlowStations(3, std::chrono::milliseconds(150));
    std::vector<std::string> args = PortArgs(stations);
    args.insert(args.end(), {"program", "--flash", (dir / "a.bin").string()});
    testsupport::Tool tool(TELVARO_BIN, args);
    // Waits for each station in turn, up to 5 seconds, so that no device is still on its way into
    // programming mode when the signal is sent. An incomplete flash is the state that the checks
    // below expect.
    for (auto& station : stations)
        for (int i = 0; i < 500 && station->device().CommandCount(9) < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto signalled = std::chrono::steady_clock::now();
    tool.Signal(SIGINT);
    std::optional<ToolResult> result = tool.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(result.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
    EXPECT_EQ(result->status, 130) << result->err;
    for (auto& station : stations) {
        // A flash write begun and not finished: the device waits in its loader.
        EXPECT_TRUE(station->device().InProgrammingMode());
        EXPECT_LT(station->device().CommandCount(9), static_cast<int>(kPages));
        EXPECT_CONTAINS(result->err, station->port() + ": interrupted by SIGINT");
    }
    EXPECT_CONTAINS(result->err, "left in programming mode with its flash incomplete");
}

// Puts a missing port between two good ones and checks that the second good one is still asked.
// The status is that of the failure, 69, although two of the three ports gave a result.
TEST(telvaro_production, queries_on_several_ports_label_each_result_and_go_past_a_failed_port) {
    auto stations = Stations(2);
    const std::string missing = "/dev/telvaro-test-no-such-port";
    struct Case {
        std::vector<std::string> args;
        std::string before, after;  // around each port's name in its result
    };
    const std::vector<Case> cases = {
        {{"info", "5"}, "device 5 on ", ": information record (40 bytes)"},
        {{"scan", "--from", "4", "--to", "6", "--timeout", "100"}, "device 5 answered on ", "\n"},
    };
    for (const Case& c : cases) {
        // Mixes both ways to name ports, a list with commas and a repeated option. The JSON below
        // shows the resulting order: first station, missing port, second station.
        std::vector<std::string> args{"--port", stations[0]->port() + "," + missing, "--port",
                                      stations[1]->port()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolResult result = RunTool(TELVARO_BIN, args);
        EXPECT_EQ(result.status, 69) << result.err;
        for (auto& station : stations)
            EXPECT_CONTAINS(result.out, c.before + station->port() + c.after);
        EXPECT_CONTAINS(result.err, missing + ": no such port");
        args.insert(args.begin(), "--json");
        result = RunTool(TELVARO_BIN, args);
        const json list = json::parse(result.out);
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[1]["port"], missing);
        EXPECT_EQ(list[1]["error"], "portNotFound");
        EXPECT_EQ(list[2]["port"], stations[1]->port());
    }
    ToolResult twice = RunTool(
        TELVARO_BIN, {"--port", stations[0]->port(), "--port", stations[0]->port(), "info", "5"});
    EXPECT_EQ(twice.status, 64);
    EXPECT_CONTAINS(twice.err, "is given twice");
    // The variable names the stations in the reverse of their order in the vector. Comparing the
    // positions in the output therefore shows the given order and not a sorted one.
    ToolResult fromEnvironment =
        RunTool(TELVARO_BIN, {"info", "5"},
                {{"TELVARO_PORT", stations[1]->port() + "," + stations[0]->port()}});
    EXPECT_EQ(fromEnvironment.status, 0) << fromEnvironment.err;
    EXPECT_LT(fromEnvironment.out.find("device 5 on " + stations[1]->port()),
              fromEnvironment.out.find("device 5 on " + stations[0]->port()))
        << "in the order given: " << fromEnvironment.out;
}

TEST_F(Telvaro, production_options_are_checked_before_anything_is_written) {
    TempDir dir;
    // 100 bytes from 0x20 end at address 131 and touch pages 0 to 2, which are the "3 flash pages"
    // of the dry run's message.
    const Chunks flash = {{0x20, RandomBytes(100, 24)}};
    WriteFile(dir / "a.hex", IntelHex(flash));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
        bool written;
    };
    // The fixture's device has the information record "ABCDEF...".
    const std::vector<Case> cases = {
        {{"--require-info", "0=4142", "--require-info", "3=44"}, 0, "wrote", true},
        {{"--require-info", "0=4142", "--require-info", "3=45"},
         65,
         "differs from --require-info (offset 3: 45 wanted, 44 found)",
         false},
        {{"--require-info", "38=414243"}, 64, "reaches past the 40-byte information record", false},
        {{"--require-info", "0=41x"}, 64, "--require-info 0=41x", false},
        {{"--serial", "1", "--serial-at", "126:4"},
         64,
         "reaches past the device's 128-byte EEPROM",
         false},
        {{"--serial", "256", "--serial-at", "0:1"}, 64, "does not fit 1 bytes", false},
        {{"--serial", "5"}, 64, "--serial-at ADDR[:BYTES] and a first number", false},
        {{"--serial-at", "0", "--serial-file", (dir / "none").string()},
         64,
         "does not exist yet: give --serial START",
         false},
        {{"--record", "/dev/full"}, 73, "/dev/full: the record of", true},  // told, not lost
        {{"--dry-run", "--serial", "9", "--serial-at", "4"},
         0,
         "would write 3 flash pages of 64 bytes and 4 EEPROM bytes (serial number 9 at 4); "
         "device back in work mode",
         false},
    };
    for (const Case& c : cases) {
        Plug();
        std::vector<std::string> args{"program", "--flash", (dir / "a.hex").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolResult result = Run(args);
        EXPECT_EQ(result.status, c.status) << c.message << ": " << result.err;
        EXPECT_CONTAINS(result.out + result.err, c.message);
        EXPECT_EQ(m_device->Flash() == ExpectedFlash(flash), c.written) << c.message;
        // Adds up the commands for flash pages (9) and EEPROM bytes (10), so a case that must
        // write nothing cannot slip through with a change to the EEPROM alone.
        EXPECT_EQ(m_device->CommandCount(9) + m_device->CommandCount(10) > 0, c.written);
        EXPECT_FALSE(m_device->InProgrammingMode()) << c.message;
    }
}

// The test takes the lock that a run would hold, on the file with ".lock" added to the name. A
// flock belongs to the opened file, so the tool's own open conflicts with it as long as this
// descriptor is open. The refused run must leave both the number and the device as they were.
TEST_F(Telvaro, a_serial_file_in_use_by_another_run_is_refused) {
    Plug();
    TempDir dir;
    WriteFile(dir / "a.hex", IntelHex({{0, RandomBytes(10, 25)}}));
    WriteFile(dir / "next", "77\n");
    const int lock = open((dir / "next.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    ToolResult result = Run({"program", "--flash", (dir / "a.hex").string(), "--serial-at", "0",
                             "--serial-file", (dir / "next").string()});
    close(lock);
    EXPECT_EQ(result.status, 73) << result.err;
    EXPECT_CONTAINS(result.err, "in use by another telvaro run");
    EXPECT_EQ(m_device->CommandCount(9), 0);
    EXPECT_EQ(ReadFile(dir / "next"), "77\n");
}

// Fills the flash with an old image first, because on an erased device both variants would look
// the same. The new image has 10 bytes at address 67, inside page 1.
TEST_F(Telvaro, erase_rest_writes_0xff_to_every_page_the_image_does_not_touch) {
    TempDir dir;
    const Bytes old = RandomBytes(kPages * kPageSize, 26);
    WriteFile(dir / "old.bin", std::string(old.begin(), old.end()));
    const Chunks small = {{kPageSize + 3, RandomBytes(10, 27)}};
    WriteFile(dir / "small.hex", IntelHex(small));
    for (const bool erase : {false, true}) {
        Plug();
        ASSERT_EQ(Run({"program", "--flash", (dir / "old.bin").string()}).status, 0);
        std::vector<std::string> args{"program", "--flash", (dir / "small.hex").string()};
        if (erase) args.push_back("--erase-rest");
        ToolResult result = Run(args);
        ASSERT_EQ(result.status, 0) << result.err;
        // With --erase-rest the result is the same as on an erased device. Without it the old
        // image stays, except for page 1, which is replaced whole: 0xFF around the ten bytes and
        // none of the old ones.
        Bytes expected = erase ? ExpectedFlash(small) : old;
        if (!erase)  // the touched page only: 0xFF around the image's bytes
            std::copy_n(ExpectedFlash(small).begin() + kPageSize, kPageSize,
                        expected.begin() + kPageSize);
        EXPECT_EQ(m_device->Flash(), expected) << (erase ? "--erase-rest" : "without");
    }
}

// Checks the command that describes a file without any device. The ranges show the last address
// and not the one after it: 100 bytes from 0x10 end at 0x73, and 20 from 0x300 end at 0x313, which
// lies in page 12.
TEST(telvaro_image, prints_ranges_pages_and_checksums_as_program_reads_the_file) {
    TempDir dir;
    WriteFile(dir / "check.bin", "123456789");  // the check string of both sums
    WriteFile(dir / "gap.hex", IntelHex({{0x10, Bytes(100, 1)}, {0x300, Bytes(20, 2)}}));
    WriteFile(dir / "bad.hex", ":0100000001FF\n:00000001FF\n");  // a wrong checksum
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines;
    };
    // The text "123456789" is accepted with --format bin and refused without it, because automatic
    // detection does not take plain text for a binary image. In bad.hex the bytes 01 and 01 add up
    // to 2, so the checksum should be FE and not FF.
    const std::vector<Case> cases = {
        {{(dir / "check.bin").string(), "--format", "bin"},
         0,
         {"binary, 9 data bytes in 1 range (file 9 bytes)",
          "SHA-256 15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225",
          "CRC-32  cbf43926"}},
        {{(dir / "gap.hex").string(), "--page-size", "0x40"},
         0,
         {"Intel HEX, 120 data bytes in 2 ranges", "  0x000010-0x000073  100 bytes",
          "  0x000300-0x000313  20 bytes", "touches 3 pages of 64 bytes (the highest: 12)"}},
        {{(dir / "bad.hex").string()}, 65, {"bad.hex: not a valid Intel HEX image"}},
        {{(dir / "check.bin").string()}, 65, {"check.bin"}},  // text, neither HEX nor S-record
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"image"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolResult result = RunTool(TELVARO_BIN, args);
        EXPECT_EQ(result.status, c.status) << result.err;
        for (const std::string& line : c.lines) EXPECT_CONTAINS(result.out + result.err, line);
    }
}

TEST_F(Telvaro, set_address_and_the_dtr_entry_stop_within_one_exchange) {
    TempDir dir;
    WriteFile(dir / "a.bin", std::string(kPageSize, '\x06'));
    struct Case {
        std::vector<std::string> args;
        int silentAddress, silentCommand;
        std::chrono::seconds bound;  // the library call alone lasts 10 s and 5 s
    };
    const std::vector<Case> cases = {
        {{"set-address", "5", "6"}, 5, -1, std::chrono::seconds(5)},
        {{"program", "--dtr", "--flash", (dir / "a.bin").string()},
         254,
         8,
         std::chrono::seconds(3)},
    };
    for (const Case& c : cases) {
        Plug();
        m_sim.AddFault({devsim::FaultKind::Silent, c.silentAddress, c.silentCommand});
        m_sim.ClearLog();
        std::vector<std::string> args{"--port", m_pty.slavePath()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        testsupport::Tool tool(TELVARO_BIN, args);
        m_sim.WaitForFrames(2, std::chrono::seconds(10));
        // The clock starts once the tool has been at work on the line, so the bound measures the
        // time from the signal and leaves out the start of the program.
        const auto signalled = std::chrono::steady_clock::now();
        tool.Signal(SIGINT);
        std::optional<ToolResult> result = tool.Wait(std::chrono::seconds(30));
        ASSERT_TRUE(result.has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, c.bound) << c.args[0];
        EXPECT_EQ(result->status, 130) << result->err;
        EXPECT_CONTAINS(result->err, "interrupted by SIGINT") << c.args[0] << ": " << result->err;
    }
}

// Two slow runs share one terminal of 60 columns, and each needs a line that is drawn again and
// again. The test reads what the terminal received and works out from it what was last shown for
// each port.
TEST(telvaro_production, on_a_terminal_each_port_has_a_progress_line_redrawn_in_place) {
    TempDir dir;
    WriteFile(dir / "a.bin", std::string(kPages * kPageSize, '\x07'));
    auto stations = SlowStations(2, std::chrono::milliseconds(20));
    constexpr int kColumns = 60;
    testsupport::PtyPair terminal;
    winsize size{};
    size.ws_col = kColumns;
    size.ws_row = 24;
    ASSERT_EQ(ioctl(terminal.master(), TIOCSWINSZ, &size), 0);
    const int err = open(terminal.slavePath().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<std::string> args = PortArgs(stations);
    args.insert(args.end(), {"program", "--flash", (dir / "a.bin").string()});
    std::atomic<int> status{-1};
    std::thread run([&] { status = RunWithDescriptors(args, out, err); });
    std::string shown;
    while (status < 0) {
        const Bytes bytes = terminal.ReadAvailable(50);
        shown.append(bytes.begin(), bytes.end());
    }
    run.join();
    const Bytes rest = terminal.ReadAvailable(100);
    shown.append(rest.begin(), rest.end());
    close(err);
    close(out);
    EXPECT_EQ(status, 0);
    // This sequence moves the cursor up one line. It is needed to return to the first port's line
    // after the second one was drawn; a carriage return alone stays on the same line.
    EXPECT_NE(shown.find("\x1b[A"), std::string::npos) << "never redrawn in place";
    // Each port's line, as last drawn, says 100 %; no drawn line is wider than the terminal.
    std::map<std::string, std::string> last;
    std::string line;
    std::istringstream lines(shown);
    while (std::getline(lines, line)) {
        std::string segment;
        std::istringstream parts(line);
        while (std::getline(parts, segment, '\r')) {
            std::string visible;
            for (size_t i = 0; i < segment.size(); ++i) {
                if (segment[i] != '\x1b') {
                    visible += segment[i];
                    continue;
                }
                // An escape sequence ends with a letter, so everything up to the first letter is
                // skipped, and the outer loop's step then passes the letter itself. For "\x1b[A"
                // nothing is left; plain text is kept unchanged.
                while (i < segment.size() && !std::isalpha(static_cast<unsigned char>(segment[i])))
                    ++i;
            }
            EXPECT_LT(visible.size(), static_cast<size_t>(kColumns)) << visible;
            // A line belongs to the port that its text starts with. Later drawings overwrite
            // earlier ones in the map, so what remains is the final state.
            for (auto& station : stations)
                if (visible.compare(0, station->port().size(), station->port()) == 0)
                    last[station->port()] = visible;
        }
    }
    for (auto& station : stations) EXPECT_CONTAINS(last[station->port()], "100%");
}

// ---- the tool as a hostile tester tries it: closed descriptors, kill -9, full disks,
// symlinks, two images of different kinds, a crowded bus --------------------------

namespace {

// Runs telvaro through the shell, for redirections and limits ("ulimit -f 1") that
// only a shell gives: script is run with "$@" standing for the telvaro command.
ToolResult RunShell(const std::string& script, const std::vector<std::string>& args) {
    // With bash -c the first argument after the script becomes $0 and the rest "$@", so the tool's
    // path can be written as "$0". The empty trap ignores SIGXFSZ, and an ignored signal stays
    // ignored across exec: a write beyond the size limit then fails with an error the tool can
    // report, and the process is not ended by the signal.
    std::vector<std::string> all{"-c", "trap '' XFSZ; " + script, TELVARO_BIN};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool("/bin/bash", all);
}

// Further options go behind the image, so they are read as options of the program command.
std::vector<std::string> ProgramArgs(const std::string& port, const fs::path& image,
                                     std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--port", port, "program", "--flash", image.string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// json::accept tells whether a line is valid without throwing, so the caller can print the whole
// text when one is not.
bool AllJsonLines(const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!json::accept(line)) return false;
    return true;
}

}  // namespace

// A file opened by a program gets the lowest free descriptor. With 1 or 2 closed at the start, the
// port or the record could receive that number, and ordinary messages would then go to the device
// or into the record. The record and the flash are checked for exactly such stray text.
TEST(telvaro_hostile, a_closed_standard_descriptor_never_sends_text_to_the_line_or_record) {
    TempDir dir;
    const Chunks flash = {{0x10, RandomBytes(300, 41)}};
    WriteFile(dir / "a.hex", IntelHex(flash));
    struct Case {
        std::string redirection;
        int status;  // a closed output that was written to is an output error
    };
    // Closing standard input has no effect on the status. Where an output is closed the run
    // reports 74, yet the image and the one record line have to be complete in all four cases.
    const std::vector<Case> cases = {{"<&-", 0}, {">&-", 74}, {"2>&-", 74}, {">&- 2>&-", 74}};
    for (const Case& c : cases) {
        auto stations = Stations(1);
        // The position of the case in the list makes the file name, so each case has a record of
        // its own and the count of lines below can be 1.
        const fs::path record = dir / ("record" + std::to_string(&c - cases.data()));
        ToolResult result = RunShell(
            "exec \"$0\" \"$@\" " + c.redirection,
            ProgramArgs(stations[0]->port(), dir / "a.hex", {"--record", record.string()}));
        EXPECT_EQ(result.status, c.status) << c.redirection << ": " << result.err;
        const std::string text = ReadFile(record);
        EXPECT_TRUE(AllJsonLines(text)) << c.redirection << ": " << text;
        EXPECT_EQ(JsonLines(record).size(), 1u) << c.redirection;
        EXPECT_EQ(stations[0]->device().Flash(), ExpectedFlash(flash)) << c.redirection;
    }
}

// SIGKILL cannot be caught, so the program has no chance to store anything when it ends. The
// numbers 100 and 101 are therefore safe from reuse only if the file already says 102 when the
// first page is written.
TEST(telvaro_hostile,
     serial_numbers_are_spent_before_the_first_device_so_kill_9_never_repeats_one) {
    TempDir dir;
    WriteFile(dir / "a.bin", std::string(kPages * kPageSize, '\x05'));
    WriteFile(dir / "next", "100\n");
    auto stations = SlowStations(2, std::chrono::milliseconds(40));
    std::vector<std::string> args = PortArgs(stations);
    args.insert(args.end(), {"program", "--flash", (dir / "a.bin").string(), "--serial-at", "0",
                             "--serial-file", (dir / "next").string()});
    {
        testsupport::Tool tool(TELVARO_BIN, args);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (stations[0]->device().CommandCount(9) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Stops the test here if the tool never came to write a page, since a kill before that
        // would say nothing about the order.
        ASSERT_GT(stations[0]->device().CommandCount(9), 0);
        tool.Signal(SIGKILL);
        tool.Wait();
    }
    EXPECT_EQ(ReadFile(dir / "next"), "102\n");  // 100 and 101 were handed out
    // The new number goes through a temporary file beside the real one. None may be left behind,
    // even by a run that was killed.
    EXPECT_FALSE(fs::exists(dir / "next.tmp"));
    // A dry run spends none and records nothing, with a file, --serial and --record given.
    auto fresh = Stations(1);
    // A dry run is given the same options that would otherwise spend a number and add a line. The
    // file stays at 102 and no record is created, and --serial 500 does not replace the stored
    // number either.
    ToolResult dry = RunTool(
        TELVARO_BIN,
        ProgramArgs(fresh[0]->port(), dir / "a.bin",
                    {"--dry-run", "--serial-at", "0", "--serial", "500", "--serial-file",
                     (dir / "next").string(), "--record", (dir / "record.jsonl").string()}));
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(ReadFile(dir / "next"), "102\n");
    EXPECT_FALSE(fs::exists(dir / "record.jsonl"));
    EXPECT_EQ(fresh[0]->device().CommandCount(9), 0u);
}

TEST(telvaro_hostile, a_serial_file_behind_a_symlink_is_locked_and_replaced_where_it_is) {
    TempDir dir;
    WriteFile(dir / "a.bin", std::string(kPageSize, '\x05'));
    WriteFile(dir / "next", "7\n");
    fs::create_symlink(dir / "next", dir / "alias");
    auto stations = Stations(1);
    // Both runs go through this function with the name of the link. The station is kept between
    // them, so the second run differs from the first just by the lock that is held.
    const auto run = [&](const std::string& name) {
        return RunTool(TELVARO_BIN,
                       ProgramArgs(stations[0]->port(), dir / "a.bin",
                                   {"--serial-at", "0", "--serial-file", (dir / name).string()}));
    };
    ToolResult first = run("alias");
    EXPECT_EQ(first.status, 0) << first.err;
    // Replacing the file under the name that was given would have turned the link into a regular
    // file and left the old number in the target. The link is still a link, and the target has
    // moved from 7 to 8.
    EXPECT_TRUE(fs::is_symlink(dir / "alias"));
    EXPECT_EQ(ReadFile(dir / "next"), "8\n");
    // The lock is the file's, whichever name a run gives.
    const int lock = open((dir / "next.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    ToolResult second = run("alias");
    close(lock);
    EXPECT_EQ(second.status, 73) << second.err;
    EXPECT_CONTAINS(second.err, "in use by another telvaro run");
    EXPECT_EQ(ReadFile(dir / "next"), "8\n");
}

// A link whose target does not exist is no new serial file: writing one would replace
// the link or create a file where the link points.
TEST(telvaro_hostile, a_serial_file_behind_a_dangling_symlink_is_refused) {
    // The target "gone" is not created, so the path exists as a link but leads to nothing. After
    // the refusal both halves are checked: the link is still there, and no file has appeared where
    // it points.
    TempDir dir;
    WriteFile(dir / "a.bin", std::string(kPageSize, '\x05'));
    fs::create_symlink(dir / "gone", dir / "dangling");
    auto stations = Stations(1);
    ToolResult result =
        RunTool(TELVARO_BIN, ProgramArgs(stations[0]->port(), dir / "a.bin",
                                         {"--serial-at", "0", "--serial", "5", "--serial-file",
                                          (dir / "dangling").string()}));
    EXPECT_EQ(result.status, 73) << result.err;
    EXPECT_CONTAINS(result.err, "a symbolic link to a file that does not exist");
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

// The flash image is Intel HEX and the EEPROM image plain text, so no single format fits both.
// --format with two images is refused as a usage error, while the option for one image leaves the
// detection of the other in place.
TEST(telvaro_hostile, each_image_is_read_in_its_own_format) {
    TempDir dir;
    const Chunks flash = {{0x08, RandomBytes(100, 42)}};
    WriteFile(dir / "a.hex", IntelHex(flash));
    const std::string eeprom = "serial=0042\r\n";  // text, but no record format
    WriteFile(dir / "e.txt", eeprom);
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, 65, "give --eeprom-format bin"},
        {{"--format", "bin"}, 64, "give --flash-format and --eeprom-format"},
        {{"--eeprom-format", "bin"}, 0, "wrote"},
        {{"--flash-format", "ihex", "--eeprom-format", "bin"}, 0, "wrote"},
    };
    for (const Case& c : cases) {
        auto stations = Stations(1);
        std::vector<std::string> more{"--eeprom", (dir / "e.txt").string()};
        more.insert(more.end(), c.options.begin(), c.options.end());
        ToolResult result =
            RunTool(TELVARO_BIN, ProgramArgs(stations[0]->port(), dir / "a.hex", more));
        EXPECT_EQ(result.status, c.status) << c.message << ": " << result.err;
        EXPECT_CONTAINS(result.out + result.err, c.message);
        const bool written = c.status == 0;
        // In the refused cases the flash has to differ from the image, although the fault is in
        // the EEPROM file: both images are judged before either is written.
        EXPECT_EQ(stations[0]->device().Flash() == ExpectedFlash(flash), written) << c.message;
        if (written) {
            const Bytes held = stations[0]->device().Eeprom();
            EXPECT_EQ(std::string(held.begin(), held.begin() + eeprom.size()), eeprom);
        }
    }
}

// The largest number the file may hold is 9223372036854775807, or 2^63 - 1. Starting at
// 0x7FFFFFFFFFFFFFFE stores that value as the next one. A run that starts from it is refused,
// since no following number could be stored, and so is --serial with 2^63.
TEST(telvaro_hostile, serial_numbers_of_ten_digits_and_more_are_taken) {
    TempDir dir;
    WriteFile(dir / "a.bin", std::string(kPageSize, '\x05'));
    struct Case {
        std::string file;  // the serial file's content before the run ("": --serial)
        std::vector<std::string> options;
        int status;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"999999999\n", {"--serial-at", "0:8"}, 0, "1000000000\n"},
        {"1000000000\n", {"--serial-at", "0:8"}, 0, "1000000001\n"},
        {"", {"--serial", "0x7FFFFFFFFFFFFFFE", "--serial-at", "0:8"}, 0, "9223372036854775807\n"},
        {"9223372036854775807\n", {"--serial-at", "0:8"}, 64, "9223372036854775807\n"},
        {"", {"--serial", "9223372036854775808", "--serial-at", "0:8"}, 64, ""},
    };
    for (const Case& c : cases) {
        auto stations = Stations(1);
        const fs::path file = dir / ("next" + std::to_string(&c - cases.data()));
        if (!c.file.empty()) WriteFile(file, c.file);
        std::vector<std::string> more = c.options;
        more.insert(more.end(), {"--serial-file", file.string()});
        ToolResult result =
            RunTool(TELVARO_BIN, ProgramArgs(stations[0]->port(), dir / "a.bin", more));
        EXPECT_EQ(result.status, c.status) << c.file << ": " << result.err;
        // Refused runs must leave the file as it was: unchanged where it existed and absent where
        // it did not, which the empty text on the left stands for.
        EXPECT_EQ(fs::exists(file) ? ReadFile(file) : "", c.stored) << c.file;
        if (c.status == 0) {
            const uint64_t expected = c.file.empty() ? 0x7FFFFFFFFFFFFFFEull : std::stoull(c.file);
            const Bytes held = stations[0]->device().Eeprom();
            uint64_t number = 0;
            // The lowest byte is stored first, so reading starts at byte 7 and shifts it up. The
            // width of 8 bytes comes from "0:8" in the options.
            for (int i = 7; i >= 0; --i) number = number << 8 | held[static_cast<size_t>(i)];
            EXPECT_EQ(number, expected);
        }
    }
}

TEST(telvaro_hostile, a_record_line_cut_by_a_full_disk_is_taken_back_and_the_json_tells) {
    TempDir dir;
    WriteFile(dir / "a.bin", std::string(kPageSize, '\x05'));
    // 12 characters before the filling, 900 of filling and 3 after it, newline included, make 915
    // bytes. Below the limit of 1024 that leaves 109 for the new line, so its start fits and its
    // end does not.
    const std::string earlier = "{\"earlier\":\"" + std::string(900, 'x') + "\"}\n";
    WriteFile(dir / "record", earlier);
    auto stations = Stations(1);
    // At most 1024 bytes in any file: the line is cut after about a hundred bytes.
    ToolResult result = RunShell(
        "ulimit -f 1; exec \"$0\" \"$@\"",
        ProgramArgs(stations[0]->port(), dir / "a.bin", {"--record", (dir / "record").string()}));
    EXPECT_EQ(result.status, 73) << result.err;
    // The partial line has been cut off again and the file is as before, byte for byte. Left in
    // place, it would have run together with the line of the next run.
    EXPECT_EQ(ReadFile(dir / "record"), earlier);
    // The next run's line starts on a line of its own.
    ToolResult next = RunTool(TELVARO_BIN, ProgramArgs(stations[0]->port(), dir / "a.bin",
                                                       {"--record", (dir / "record").string()}));
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(JsonLines(dir / "record").size(), 2u);
    // With --json the record's failure and the run's status are in the object.
    for (size_t ports : {1, 2}) {
        auto more = Stations(ports);
        std::vector<std::string> args = PortArgs(more);
        args.insert(args.end(), {"--json", "program", "--flash", (dir / "a.bin").string(),
                                 "--record", "/dev/full"});
        ToolResult full = RunTool(TELVARO_BIN, args);
        EXPECT_EQ(full.status, 73) << full.err;
        json out = json::parse(full.out);
        // One port gives an object and two give an array. A single object is wrapped into an array
        // here, so the same checks serve both shapes.
        for (const json& object : out.is_array() ? out : json::array({out})) {
            EXPECT_EQ(object["status"], 73) << object;
            EXPECT_EQ(object["error"], "record") << object;
            EXPECT_EQ(object["recorded"], false) << object;
        }
    }
}

// A reply that is damaged or comes twice still proves that something is at the address. The scan
// reports it under a heading of its own and leaves it out of devices, so a script does not take it
// for a device in good order. The scan itself has done its work and ends with 0.
TEST_F(Telvaro, scan_lists_spoiled_and_doubled_answers_and_set_address_refuses_a_taken_address) {
    struct Case {
        devsim::FaultKind fault;
        std::string text;  // what scan says of address 5
        std::string list;  // where --json lists it
    };
    const std::vector<Case> cases = {
        {devsim::FaultKind::WrongChecksum, "device 5 answered, reply spoiled (bad checksum)",
         "spoiled"},
        {devsim::FaultKind::CutShort, "device 5 answered, reply spoiled (reply cut short)",
         "spoiled"},
        {devsim::FaultKind::Oversized, "device 5 answered, reply spoiled (reply too long)",
         "spoiled"},
        {devsim::FaultKind::Doubled, "device 5 answered twice", "twice"},
    };
    for (const Case& c : cases) {
        for (bool asJson : {false, true}) {
            Plug();
            m_sim.AddFault({c.fault, 5, 3});
            std::vector<std::string> args{"scan", "--from", "4", "--to", "6", "--timeout", "100"};
            if (asJson) args.insert(args.begin(), "--json");
            ToolResult result = Run(args);
            EXPECT_EQ(result.status, 0) << result.err;
            if (asJson) {
                const json out = json::parse(result.out);
                EXPECT_EQ(out[c.list], json::array({5})) << result.out;
                EXPECT_EQ(out["devices"], json::array()) << result.out;
            } else {
                EXPECT_CONTAINS(result.out, c.text);
            }
        }
    }
    // Address 5 answers: moving device 6 onto it would hide both.
    Plug();
    m_sim.ClearLog();
    ToolResult taken = Run({"set-address", "6", "5"});
    EXPECT_EQ(taken.status, 69) << taken.err;
    EXPECT_CONTAINS(taken.err, "device 5 answers already");
    EXPECT_EQ(m_sim.Frames().size(), 1u);  // the question, and no address change
    // With --force the question is left out, which the move from 5 to 5 shows: address 5 is taken
    // by the device itself, so the question would have stopped it.
    ToolResult forced = Run({"set-address", "--force", "5", "5"});
    EXPECT_EQ(forced.status, 0) << forced.err;
}

// A spoiled or doubled answer at NEW is a device there all the same.
TEST_F(Telvaro, set_address_refuses_an_address_whose_answer_is_spoiled) {
    const struct {
        devsim::FaultKind fault;
        const char* told;
    } cases[] = {
        {devsim::FaultKind::WrongChecksum, "device 5 answers already (bad checksum"},
        {devsim::FaultKind::CutShort, "device 5 answers already (reply cut short"},
        {devsim::FaultKind::Doubled, "device 5 answers already"},
    };
    // The log is cleared after Plug, so the one frame counted at the end is the question at the
    // new address. A second frame would mean that the address change was sent in spite of the
    // spoiled answer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.told);
        Plug();
        m_sim.AddFault({c.fault, 5, 3});
        m_sim.ClearLog();
        ToolResult taken = Run({"set-address", "6", "5"});
        EXPECT_EQ(taken.status, 69) << taken.err;
        EXPECT_CONTAINS(taken.err, c.told);
        EXPECT_EQ(m_sim.Frames().size(), 1u) << "the question, and no address change";
    }
}

TEST_F(Telvaro, a_dtr_pulse_the_port_cannot_give_is_named_and_nothing_is_written) {
    TempDir dir;
    WriteFile(dir / "a.bin", std::string(kPageSize, '\x05'));
    // A device already in its loader would answer the polling after a pulse that never
    // came: the run is refused before the pulse, as every run is while one waits there.
    const struct {
        bool inLoader;
        const char* error;
        const char* told;
    } cases[] = {{false, "dtrFailed", "could not set its DTR line"},
                 {true, "loaderOccupied", "already waiting in its loader"}};
    for (const auto& c : cases) {
        Plug();
        // Sets the state that the second case needs after Plug, which builds a device in work
        // mode. The last check of the loop expects the device to be left in the state it started
        // with, whichever it was.
        if (c.inLoader) m_device->EnterProgrammingMode();
        ToolResult result =
            Run({"--json", "program", "--dtr", "--flash", (dir / "a.bin").string()});
        EXPECT_NE(result.status, 0) << result.out;
        EXPECT_EQ(json::parse(result.out)["error"], c.error) << result.out;
        EXPECT_CONTAINS(result.err, c.told);
        EXPECT_EQ(m_device->CommandCount(9), 0);
        EXPECT_EQ(m_device->InProgrammingMode(), c.inLoader);
    }
}

// Looks at what a stopped run claims. The text in never is what a summary would say if it counted
// the address that was being asked as done, or told of a full 10 seconds of trying that did not
// take place.
TEST_F(Telvaro, a_stop_counts_only_what_was_done) {
    Plug();
    // -1 stands for any address and any command, so no request gets a reply. Both tools are then
    // still waiting for their first reply when the signal arrives.
    m_sim.AddFault({devsim::FaultKind::Silent, -1, -1});
    struct Case {
        std::vector<std::string> args;
        std::string told, never;
    };
    const std::vector<Case> cases = {
        {{"scan", "--from", "0", "--to", "9", "--timeout", "3000"},
         "scan stopped before address 0",
         "between 0 and 0"},
        {{"set-address", "--force", "5", "6"}, "interrupted by SIGINT", "tried for 10 s"},
    };
    for (const Case& c : cases) {
        m_sim.ClearLog();
        std::vector<std::string> args{"--port", m_pty.slavePath()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        testsupport::Tool tool(TELVARO_BIN, args);
        // Signalled once the first request is on the line: the tool waits for its reply.
        ASSERT_TRUE(m_sim.WaitForFrames(1, std::chrono::seconds(10)));
        tool.Signal(SIGINT);
        std::optional<ToolResult> result = tool.Wait(std::chrono::seconds(30));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->status, 130) << result->err;
        EXPECT_CONTAINS(result->out + result->err, c.told);
        EXPECT_EQ((result->out + result->err).find(c.never), std::string::npos)
            << result->out << result->err;
    }
}

// The progress line on a terminal, as run with env (TERM) and the terminal's columns.
std::string ProgressShown(const std::vector<std::string>& args, const std::string& term,
                          int columns) {
    // Runs the tool on a terminal of its own and returns everything the terminal received.
    // Standard error is the terminal, since that is where progress goes; input and output are
    // /dev/null.
    testsupport::PtyPair terminal;
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    ioctl(terminal.master(), TIOCSWINSZ, &size);
    // Starting through env sets TERM for the tool alone and leaves the environment of the test
    // program unchanged.
    std::vector<std::string> all{"env", "TERM=" + term, TELVARO_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : all) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const int err = open(terminal.slavePath().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        execv("/usr/bin/env", pointers.data());
        _exit(127);
    }
    // The child has its own copies by now. Closing this one leaves the child as the holder of the
    // terminal's far end.
    close(err);
    close(null);
    std::string shown;
    int status = 0;
    // Reading goes on as long as the child runs, because a full terminal buffer would block it.
    // What is still buffered when it ends is collected after the loop.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        const Bytes bytes = terminal.ReadAvailable(50);
        shown.append(bytes.begin(), bytes.end());
    }
    const Bytes rest = terminal.ReadAvailable(100);
    return shown.append(rest.begin(), rest.end());
}

// Uses port names that are longer than the whole terminal line and differ in their last character.
// A name cut at its end would make the two lines look alike, so the front has to go.
TEST(telvaro_hostile,
     progress_keeps_the_percentage_and_the_port_names_end_and_dumb_gets_no_escapes) {
    TempDir dir;
    WriteFile(dir / "a.bin", std::string(kPages * kPageSize, '\x07'));
    auto stations = SlowStations(2, std::chrono::milliseconds(10));
    // Long names of the two ports, alike but for their ends.
    const std::string prefix = (dir / "by-id-usb-FTDI_FT232R_USB_UART_A5XK3RGJ-if00-port").string();
    std::vector<std::string> args;
    for (size_t i = 0; i < stations.size(); ++i) {
        fs::create_symlink(stations[i]->port(), prefix + std::to_string(i));
        args.insert(args.end(), {"--port", prefix + std::to_string(i)});
    }
    args.insert(args.end(), {"program", "--flash", (dir / "a.bin").string()});
    // At 40 columns the end of the name, a bar of ten signs and the percentage fit: "port0
    // [##########] 100%" takes 23 characters.
    const std::string narrow = ProgressShown(args, "xterm", 40);
    for (size_t i = 0; i < stations.size(); ++i)
        EXPECT_CONTAINS(narrow, "port" + std::to_string(i) + " [##########] 100%");
    // A terminal of type dumb cannot move its cursor, so the progress there has to be plain text
    // without any escape character.
    const std::string dumb = ProgressShown(args, "dumb", 80);
    EXPECT_EQ(dumb.find('\x1b'), std::string::npos) << dumb;
    EXPECT_CONTAINS(dumb, "programming 100%");
}

// Gathers faults that need little setup, each run through the shell with a script of its own. None
// of them may reach the point of writing, so the single station serves them all, and its count of
// page writes is checked at the end.
TEST(telvaro_hostile, small_faults_of_the_tool_each_named) {
    TempDir dir;
    WriteFile(dir / "a.bin", std::string(kPageSize, '\x05'));
    fs::create_directory(dir / "dir");
    auto stations = Stations(1);
    const std::string port = stations[0]->port();
    // A second name for the same terminal. Comparing the names as text would not find the repeat;
    // the links have to be followed.
    fs::create_symlink(port, dir / "same");
    const std::string upper = SRecord({{0x10, RandomBytes(40, 43)}});
    std::string lower = upper;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values.
    // Lower case changes the leading S as well as the hex digits.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    WriteFile(dir / "upper.srec", upper);
    WriteFile(dir / "lower.srec", lower);
    WriteFile(dir / "next", "5\n");
    struct Case {
        std::string script;  // how telvaro is run ("$0" "$@")
        std::vector<std::string> args;
        int status;
        std::string told;
    };
    const std::string a = (dir / "a.bin").string();
    // In the case with "ulimit -f 0" no regular file can grow, so standard error is sent through a
    // pipe, which the limit does not touch. The exit status of a pipeline is that of its last
    // command, cat, hence the explicit exit with PIPESTATUS[0], the status of the tool's side.
    const std::vector<Case> cases = {
        {"exec \"$0\" \"$@\" >/dev/full", {"--help"}, 74, "write error"},
        {"exec \"$0\" \"$@\" >/dev/full", {"--version"}, 74, "write error"},
        {"exec \"$0\" \"$@\"",
         {"--port", "/dev/null/x, " + port, "info", "5"},
         69,
         "/dev/null/x: "},
        {"exec \"$0\" \"$@\"",
         {"--port", port + "," + (dir / "same").string(), "info", "5"},
         64,
         "are one device"},
        {"exec \"$0\" \"$@\"",
         {"--port", port, "program", "--flash", a, "--serial-at", "0", "--serial-file",
          (dir / "dir").string()},
         73,
         "not a regular file"},
        // No file may grow, standard error aside (a pipe).
        {"(ulimit -f 0; exec \"$0\" \"$@\") 2>&1 | cat >&2; exit ${PIPESTATUS[0]}",
         {"--port", port, "program", "--flash", a, "--serial-at", "0", "--serial-file",
          (dir / "next").string()},
         73,
         "cannot store the next serial number 6"},
        {"exec \"$0\" \"$@\"",
         {"image", "--format", "srec", (dir / "lower.srec").string()},
         0,
         "40 data bytes"},
    };
    for (const Case& c : cases) {
        ToolResult result = RunShell(c.script, c.args);
        EXPECT_EQ(result.status, c.status) << c.args.back() << ": " << result.err;
        EXPECT_CONTAINS(result.out + result.err, c.told);
    }
    EXPECT_FALSE(fs::exists(dir / "next.tmp"));
    // The failed attempt to store 6 leaves the old number 5 in place and, by the check above, no
    // temporary file.
    EXPECT_EQ(ReadFile(dir / "next"), "5\n");
    EXPECT_EQ(stations[0]->device().CommandCount(9), 0);
    // The trimmed list: the second name is found ("/dev/null/x" alone fails).
    ToolResult listed =
        RunShell("exec \"$0\" \"$@\"", {"--port", "/dev/null/x, " + port, "info", "5"});
    // Looks for the port's name with a blank of its own in front, which a message would show if
    // the blank after the comma had been kept as part of the name.
    EXPECT_EQ(listed.err.find(": " + std::string(" ") + port), std::string::npos) << listed.err;
    EXPECT_CONTAINS(listed.out, "device 5");
    // A dry run on two ports, one of them missing: the failure is not put in "dryRun",
    // and the good port is named once on its line.
    const std::vector<std::string> dryRun{
        "--port", port + ",/dev/null/x", "program", "--dry-run", "--flash", a};
    std::vector<std::string> dryJson = dryRun;
    dryJson.insert(dryJson.begin(), "--json");
    // The good port is first in the list and the missing one second, so the entries can be
    // addressed by index. The second entry carries its status 69 in place of the dryRun key.
    const json dry = json::parse(RunTool(TELVARO_BIN, dryJson).out);
    EXPECT_TRUE(dry[0].contains("dryRun")) << dry;
    EXPECT_FALSE(dry[1].contains("dryRun")) << dry;
    EXPECT_EQ(dry[1]["status"], 69) << dry;
    const std::string text = RunTool(TELVARO_BIN, dryRun).out;
    EXPECT_CONTAINS(text, port + ": would write 1 flash pages");
    // Lower-case S-records give what upper-case ones give.
    ToolResult same = RunTool(TELVARO_BIN, {"image", "--json", (dir / "upper.srec").string()});
    ToolResult low = RunTool(TELVARO_BIN, {"image", "--json", (dir / "lower.srec").string()});
    EXPECT_EQ(json::parse(low.out)["ranges"], json::parse(same.out)["ranges"]) << low.err;
}

// The limit depends on how the file starts. A binary image may have up to 65535 * 65535 bytes,
// while a file that starts with ":" is text and is allowed 16 times as much. Both files are one
// byte over their limit, and the refusal comes from the size, without reading terabytes of hole.
TEST(telvaro_image, a_file_larger_than_any_memory_of_the_protocol_is_refused_unread) {
    TempDir dir;
    struct Case {
        std::string start;  // the file's first bytes; the rest is a hole
        uint64_t size;
        std::string told;
    };
    const std::vector<Case> cases = {
        {std::string(1, '\0'), 65535ull * 65535ull + 1, "larger than any flash of the protocol"},
        {":", 65535ull * 65535ull * 16 + 1, "larger than any flash of the protocol"},
    };
    for (const Case& c : cases) {
        const fs::path file = dir / "big";
        WriteFile(file, c.start);
        fs::resize_file(file, c.size);  // sparse: nothing to read but the start
        ToolResult result = RunTool(TELVARO_BIN, {"image", file.string()});
        EXPECT_EQ(result.status, 65) << result.err;
        EXPECT_CONTAINS(result.err, c.told);
    }
}

namespace {

// The device on a line whose transceiver hands back every byte sent.
class TelvaroOnEchoingLine : public Telvaro {
protected:
    // The echo is a setting of the simulator and not of the device, so it outlasts the later calls
    // of Plug within a test. collideRequest picks the request whose echo comes back garbled,
    // counted from 1; the default 0 garbles none.
    void PlugEchoing(int collideRequest = 0) {
        m_sim.SetEcho(true, collideRequest);
        Plug();
    }
};

// Runs each command first without and then with --echo on the same kind of line. The first run has
// to fail with a message that fits what was read, and the second has to give the ordinary result,
// so the echo is taken off in queries, page writes and EEPROM writes alike.
TEST_F(TelvaroOnEchoingLine, every_command_and_a_programming_run_need_echo_and_say_so_without) {
    PlugEchoing();
    TempDir dir;
    const Chunks chunks = {{0x40, RandomBytes(200, 21)}};
    WriteFile(dir / "fw.hex", IntelHex(chunks));
    WriteFile(dir / "e.hex", IntelHex({{4, {0x11, 0x22}}}));
    struct Case {
        std::vector<std::string> args;
        std::string withEcho;     // in the output with --echo
        std::string withoutEcho;  // in the error without it
    };
    // Without --echo each exchange reads its own request back as the reply. The device
    // still acts on the request, so each run starts from a fresh device.
    const std::vector<Case> cases = {
        {{"info", "5"}, "device 5: information record (40 bytes)", "reply too long"},
        {{"state", "5"}, "device 5: 2 chips", "reply cut short"},
        {{"program", "--address", "5", "--flash", (dir / "fw.hex").string(), "--eeprom",
          (dir / "e.hex").string()},
         "device back in work mode",
         "reply too long"},
        {{"program", "--flash", (dir / "fw.hex").string()},
         "device back in work mode",
         "reply too long"},
        // The question whether 9 is taken already reads the echo: refused before any change.
        {{"set-address", "5", "9"}, "device 5 now has address 9", "9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Plug();
        ToolResult without = Run(c.args);
        EXPECT_NE(without.status, 0) << without.out;
        EXPECT_CONTAINS(without.err, c.withoutEcho);
        // The device is replaced between the two runs, because the failed one may have changed its
        // mode or its address.
        Plug();
        std::vector<std::string> args{"--echo"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolResult with = Run(args);
        EXPECT_EQ(with.status, 0) << with.err;
        EXPECT_CONTAINS(with.out, c.withEcho);
        if (c.args[0] == "program") {
            EXPECT_EQ(m_device->Flash(), ExpectedFlash(chunks));
            EXPECT_FALSE(m_device->InProgrammingMode());
        }
    }
    // The hint of a query: what the echo looks like, and the option.
    Plug();
    EXPECT_CONTAINS(Run({"info", "5"}).err, "give --echo");
    // A programming run names the echo too, not a second device.
    Plug();
    // The echo arrives where a reply from a second device would, so it could easily be mistaken
    // for one. The message must point to --echo, and the test also rules out the wording for
    // several devices.
    const ToolResult program = Run({"program", "--flash", (dir / "fw.hex").string()});
    EXPECT_CONTAINS(program.err, "give --echo");
    EXPECT_EQ(program.err.find("more than one device"), std::string::npos) << program.err;
    // The environment variable does what the option does.
    EXPECT_EQ(Run({"info", "5"}, {{"TELVARO_ECHO", "1"}}).status, 0);
}

// Without the option the request that comes back looks like an answer at each address, including 4
// and 6, where there is no device. The scan reports them as spoiled and adds a hint instead of
// listing devices that do not exist.
TEST_F(TelvaroOnEchoingLine, a_scan_finds_the_device_only_with_echo) {
    PlugEchoing();
    ToolResult with = Run({"--echo", "scan", "--from", "4", "--to", "6", "--timeout", "100"});
    EXPECT_EQ(with.status, 0) << with.err;
    EXPECT_CONTAINS(with.out, "device 5 answered\n1 device answered between 4 and 6");
    // Every address brings its own request back: each is a spoiled answer.
    ToolResult without = Run({"scan", "--from", "4", "--to", "6", "--timeout", "100"});
    EXPECT_EQ(without.status, 0) << without.out;
    EXPECT_EQ(without.out.find("device 5 answered\n"), std::string::npos) << without.out;
    EXPECT_CONTAINS(without.out, "device 5 answered, reply spoiled");
    EXPECT_CONTAINS(without.err, "3 addresses got a spoiled answer (first 4: reply too long)");
    EXPECT_CONTAINS(without.err, "give --echo");
    json object =
        json::parse(Run({"--json", "scan", "--from", "4", "--to", "5", "--timeout", "100"}).out);
    EXPECT_EQ(object["spoiled"], json({4, 5}));
}

// With --echo the bytes that come back are compared with the request, and a difference means that
// something else was on the bus at the same time. The fault is limited to the first request, so
// the second run shows that one collision leaves nothing behind.
TEST_F(TelvaroOnEchoingLine, a_garbled_echo_is_reported_as_a_collision) {
    PlugEchoing(1);
    ToolResult result = Run({"--echo", "--json", "info", "5"});
    EXPECT_EQ(result.status, 74) << result.err;
    EXPECT_CONTAINS(result.err, "collision on the bus (the echo differed from the request)");
    EXPECT_EQ(json::parse(result.out)["error"], "collision") << result.out;
    // The next request's echo is whole again.
    EXPECT_EQ(Run({"--echo", "info", "5"}).status, 0);
}

// The echo has a label of its own, so the trace does not show the same bytes as a reply. The order
// is request, echo, reply, with the echo equal to the request byte for byte. Of the reply just the
// label and the length byte are compared.
TEST_F(TelvaroOnEchoingLine, trace_shows_the_echo_of_each_request_as_its_own_frame) {
    PlugEchoing();
    ToolResult result = Run({"--echo", "--trace", "info", "5"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream lines(result.err);
    std::string out, echo, in;
    std::getline(lines, out);
    std::getline(lines, echo);
    std::getline(lines, in);
    EXPECT_EQ(WithoutTimestamp(out), "out 71 03 05 03 7C") << out;
    EXPECT_EQ(WithoutTimestamp(echo), "echo 71 03 05 03 7C") << echo;
    EXPECT_EQ(WithoutTimestamp(in).substr(0, 6), "in  29") << in;
}

// The opposite mistake: --echo on a line that does not send the request back. With nobody at 7 no
// byte arrives, which gives noEcho. With device 5 its reply is taken for the echo and differs from
// the request, so the error is a collision. Both messages suggest leaving the option out.
TEST_F(Telvaro, echo_on_a_line_that_does_not_echo_is_named) {
    Plug();
    ToolResult result = Run({"--echo", "--json", "info", "7"});  // nobody at 7
    EXPECT_EQ(result.status, 74) << result.err;
    EXPECT_CONTAINS(result.err, "no echo of the request");
    EXPECT_CONTAINS(result.err, "leave out --echo");
    EXPECT_EQ(json::parse(result.out)["error"], "noEcho") << result.out;
    // A device that answers: its reply is read as the echo, which differs.
    ToolResult answered = Run({"--echo", "--json", "info", "5"});
    EXPECT_EQ(answered.status, 74) << answered.err;
    EXPECT_CONTAINS(answered.err, "collision on the bus");
    EXPECT_CONTAINS(answered.err, "then leave out --echo");
}

// A bad value is a usage error (64), found without the port, while a driver that cannot do it
// gives 69. --rs485 without a value asks for the driver's mode, as its message shows. Software
// mode works here because it needs no support from the driver, and an "off" on the command line
// wins over the variable.
TEST_F(Telvaro, rs485_options_are_checked_and_a_driver_without_rs485_mode_is_named) {
    Plug();
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        // A pseudo-terminal has no RS-485 mode.
        {{"--rs485", "info", "5"}, {}, 69, "RS-485 direction control refused by the driver"},
        {{"--rs485=driver,rts-low,before=1", "info", "5"}, {}, 69, "refused by the driver"},
        {{"info", "5"}, {{"TELVARO_RS485", "driver"}}, 69, "refused by the driver"},
        {{"--rs485=sideways", "info", "5"}, {}, 64, "'sideways' is not driver, software"},
        {{"--rs485=after=101", "info", "5"}, {}, 64, "'after=101'"},
        {{"--rs485=before=", "info", "5"}, {}, 64, "'before='"},
        // RTS switched by this side needs nothing of the driver; "off" overrides.
        {{"--rs485=software,after=1", "info", "5"}, {}, 0, ""},
        {{"--rs485=off", "info", "5"}, {{"TELVARO_RS485", "driver"}}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ToolResult result = Run(c.args, c.env);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_CONTAINS(result.err, c.message);
    }
    ToolResult refused = Run({"--json", "--rs485", "info", "5"});
    // The JSON error has a token of its own, which tells a driver's refusal from the other causes
    // that also end with 69, such as a device that does not answer.
    EXPECT_EQ(json::parse(refused.out)["error"], "rs485Refused") << refused.out;
}

}  // namespace
