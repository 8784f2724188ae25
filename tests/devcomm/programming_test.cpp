// Programming connection against the simulated device on a pseudo-terminal: whole
// programming runs, the connect deadline, record handling, the end of a connection;
// and the DTR pulse on an in-memory port, which a pseudo-terminal cannot show.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "device_sim.h"
#include "elapsed.h"
#include "pgm_probe.h"
#include "platform/port_device.h"
#include "platform/sleep.h"
#include "programming_mode.h"
#include "pty_pair.h"

namespace {

using devsim::ProgramInfoRecord;
using devsim::ProgrammingDevice;
using pgmtest::ProbePgmComm;
using Clock = std::chrono::steady_clock;

using testsupport::MsSince;

class Programming : public ::testing::Test {
protected:
    static constexpr int kPort = 62;

    Programming() : m_sim(m_pty.master()) {
        SetComPortPath(kPort, m_pty.slavePath().c_str());
        // Waits are recorded, not waited; the DTR pulse's first wait stands for the
        // reset into the loader that the pty cannot carry.
        platform::SetSleepHookForTest([this](unsigned ms) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sleeps.push_back(ms);
            if (ms == 500 && m_device && m_dtrEntersLoader) m_device->EnterProgrammingMode();
        });
    }
    ~Programming() override {
        m_sim.Stop();
        platform::SetSleepHookForTest({});
        SetComPortPath(kPort, nullptr);
    }

    ProgrammingDevice& Plug(std::vector<uint8_t> hops, std::vector<uint8_t> record) {
        m_device = std::make_unique<ProgrammingDevice>(std::move(hops), 5, std::move(record));
        m_sim.SetRequestHook(m_device->Hook());
        m_sim.Start();
        return *m_device;
    }
    std::vector<unsigned> Sleeps() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sleeps;
    }

    testsupport::PtyPair m_pty;
    std::unique_ptr<ProgrammingDevice> m_device;  // outlives the simulator's thread
    devsim::DeviceSimulator m_sim;
    std::mutex m_mutex;
    std::vector<unsigned> m_sleeps;
    bool m_dtrEntersLoader = false;
};

enum class Way { Command, DtrPulse, Relay };

// The pty's own device with modem lines that take every setting: a pty has none, and
// the sleep hook stands for the reset the pulse would give.
class PtyWithModemLines : public platform::PortDevice {
public:
    explicit PtyWithModemLines(std::unique_ptr<platform::PortDevice> pty) : m_pty(std::move(pty)) {}
    int ReadByte(int timeoutMs) override { return m_pty->ReadByte(timeoutMs); }
    bool WriteByte(unsigned char value, int timeoutMs) override {
        return m_pty->WriteByte(value, timeoutMs);
    }
    void SetDtr(bool) override {}
    void SetRts(bool) override {}
    void Purge() override { m_pty->Purge(); }

private:
    std::unique_ptr<platform::PortDevice> m_pty;
};

// The next port opened is the pty at path with modem lines (once).
void OpenWithModemLines(const std::string& path) {
    auto pty = std::make_shared<std::unique_ptr<platform::PortDevice>>(
        platform::OpenPortDeviceAtPath(path, 38400, nullptr));
    platform::SetPortOpenerForTest([pty](const std::string&, unsigned long) {
        return std::make_unique<PtyWithModemLines>(std::move(*pty));
    });
}

TEST_F(Programming, whole_run_leaves_the_image_in_the_device) {
    struct Case {
        const char* what;
        Way way;
        unsigned pageSize, pages, eepromSize;
        std::vector<unsigned> sleeps;
        std::vector<std::vector<uint8_t>> firstFrames;  // the connection's requests
    };
    const std::vector<uint8_t> kInfo255{0x71, 0x03, 0xFF, 0x03, 0x76};
    const std::vector<uint8_t> kToProg255{0x71, 0x03, 0xFF, 0x07, 0x7A};
    const std::vector<uint8_t> kPrgInfo254{0x71, 0x03, 0xFE, 0x08, 0x7A};
    const Case cases[] = {
        {"direct, by command",
         Way::Command,
         256,
         128,
         512,
         {1000},
         {kInfo255, kToProg255, kPrgInfo254}},
        {"direct, by DTR pulse", Way::DtrPulse, 128, 32, 256, {500, 100}, {kInfo255, kPrgInfo254}},
        {"through relay hop 9",
         Way::Relay,
         256,
         24,
         64,
         {1000},
         {{0x71, 0x05, 0x09, 0x06, 0x05, 0x03, 0x8D},
          {0x71, 0x05, 0x09, 0x06, 0x05, 0x07, 0x91},
          {0x71, 0x05, 0x09, 0x06, 0xFE, 0x08, 0x8B}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_sim.Stop();
        m_sim.ClearLog();
        m_sleeps.clear();
        m_dtrEntersLoader = c.way == Way::DtrPulse;
        const std::vector<uint8_t> hops =
            c.way == Way::Relay ? std::vector<uint8_t>{9} : std::vector<uint8_t>{};
        ProgrammingDevice& device =
            Plug(hops, ProgramInfoRecord(c.pageSize, c.pages, c.eepromSize));
        if (c.way == Way::DtrPulse) OpenWithModemLines(m_pty.slavePath());
        ProbePgmComm pgm(kPort);
        platform::SetPortOpenerForTest({});
        RP_GETINFO info{};
        bool connected = false;
        if (c.way == Way::Relay)
            connected = pgm.ConnectRelay(9, 5, &info);
        else
            connected = pgm.ConnectDirect(c.way == Way::DtrPulse, &info);
        ASSERT_TRUE(connected);
        EXPECT_TRUE(pgm.ConnectOk());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.info), 3), "VTX");
        EXPECT_EQ(pgm.FlashPageSize(), static_cast<int>(c.pageSize));
        EXPECT_EQ(pgm.FlashPages(), static_cast<int>(c.pages));
        EXPECT_EQ(pgm.EepromSize(), static_cast<int>(c.eepromSize));
        const std::vector<devsim::LoggedFrame> frames = m_sim.Frames();
        ASSERT_GE(frames.size(), c.firstFrames.size());
        for (size_t i = 0; i < c.firstFrames.size(); ++i)
            EXPECT_EQ(frames[i].bytes, c.firstFrames[i]) << "request " << i;

        std::mt19937 random(c.pageSize + c.pages);
        std::vector<uint8_t> image(c.pageSize * c.pages);
        for (uint8_t& b : image) b = static_cast<uint8_t>(random());
        for (unsigned page = 0; page < c.pages; ++page)
            ASSERT_TRUE(pgm.WriteFlashPage(static_cast<int>(page), &image[page * c.pageSize]))
                << "page " << page;
        std::vector<uint8_t> eeprom(c.eepromSize, 0xFF);
        for (unsigned address : {0u, 1u, c.eepromSize / 2, c.eepromSize - 1}) {
            eeprom[address] = static_cast<uint8_t>(address * 3 + 1);
            ASSERT_TRUE(pgm.WriteEeprom(static_cast<int>(address), address * 3 + 1));
        }

        EXPECT_TRUE(pgm.Disconnect());
        EXPECT_FALSE(pgm.ConnectOk());
        EXPECT_EQ(pgm.Hops(), 0);
        EXPECT_FALSE(device.InProgrammingMode());
        EXPECT_EQ(device.Flash(), image);
        EXPECT_EQ(device.Eeprom(), eeprom);
        EXPECT_EQ(Sleeps(), c.sleeps);
    }
}

TEST_F(Programming, connect_direct_gives_up_after_its_deadline) {
    ProgrammingDevice& device = Plug({}, ProgramInfoRecord(256, 16, 64));
    device.SetSilent(true);
    ProbePgmComm pgm(kPort);
    RP_GETINFO info{};
    const auto start = Clock::now();
    EXPECT_FALSE(pgm.ConnectDirect(false, &info));
    const double elapsed = MsSince(start);
    // Information query and command 7 take 500 ms each, then 5 s of command 8.
    EXPECT_GE(elapsed, 6000);
    EXPECT_LT(elapsed, 9000);
    EXPECT_FALSE(pgm.ConnectOk());
    EXPECT_EQ(pgm.LastError(), vtx::LinkError::NoReply);
    EXPECT_FALSE(pgm.DeviceInLoader()) << "the device never acknowledged";
    EXPECT_GE(device.CommandCount(8), 5);
    EXPECT_LE(device.CommandCount(8), 12);
    EXPECT_TRUE(Sleeps().empty());
}

// A cancel check ends the polling of command 8 before its next request.
TEST_F(Programming, connect_direct_polling_stops_at_the_cancel_check) {
    ProgrammingDevice& device = Plug({}, ProgramInfoRecord(256, 16, 64));
    device.SetSilent(true);
    ProbePgmComm pgm(kPort);
    // Stops once the device has seen two requests of command 8, while the second one's
    // reply is awaited.
    vtx::SetCancelCheck(
        [](void* seen) { return static_cast<ProgrammingDevice*>(seen)->CommandCount(8) >= 2; },
        &device);
    RP_GETINFO info{};
    const auto start = Clock::now();
    EXPECT_FALSE(pgm.ConnectDirect(false, &info));
    vtx::SetCancelCheck(nullptr, nullptr);
    EXPECT_LT(MsSince(start), 4000) << "polled on for the whole 5 s";
    EXPECT_EQ(pgm.LastError(), vtx::LinkError::Cancelled);
    EXPECT_EQ(device.CommandCount(8), 2);
}

// A connect that fails after the device took command 7 leaves it in its loader: the
// result stays false, the error record names the exchange that failed, and
// DeviceInLoader stays true until the device acknowledges command 11.
TEST_F(Programming, a_connect_that_fails_in_the_loader_says_where_the_device_is) {
    const std::vector<uint8_t> good = ProgramInfoRecord(256, 16, 64);
    for (Way way : {Way::Command, Way::Relay}) {
        SCOPED_TRACE(way == Way::Relay ? "relay" : "direct");
        m_sim.Stop();
        const std::vector<uint8_t> hops =
            way == Way::Relay ? std::vector<uint8_t>{9} : std::vector<uint8_t>{};
        // A record one byte short: the device answers command 8, the library refuses it.
        ProgrammingDevice& device = Plug(hops, std::vector<uint8_t>(good.begin(), good.end() - 1));
        ProbePgmComm pgm(kPort);
        RP_GETINFO info{};
        EXPECT_FALSE(way == Way::Relay ? pgm.ConnectRelay(9, 5, &info)
                                       : pgm.ConnectDirect(false, &info));
        EXPECT_FALSE(pgm.ConnectOk());
        EXPECT_EQ(pgm.LastError(), vtx::LinkError::Refused) << vtx::Describe(pgm.LastError());
        EXPECT_TRUE(pgm.DeviceInLoader());
        EXPECT_TRUE(device.InProgrammingMode());
        ASSERT_TRUE(m_sim.WaitUntilAnswered(std::chrono::seconds(5)));
        pgm.Flush();
        EXPECT_TRUE(pgm.ToWork());
        EXPECT_FALSE(pgm.DeviceInLoader());
        EXPECT_FALSE(device.InProgrammingMode());
    }
}

TEST_F(Programming, a_dtr_pulse_the_port_cannot_give_fails_as_such_before_any_polling) {
    ProgrammingDevice& device = Plug({}, ProgramInfoRecord(256, 16, 64));
    device.EnterProgrammingMode();  // it would answer the polling: no pulse may be claimed
    ProbePgmComm pgm(kPort);        // a pty: no modem lines
    RP_GETINFO info{};
    EXPECT_FALSE(pgm.ConnectDirect(true, &info));
    EXPECT_EQ(pgm.LastError(), vtx::LinkError::DtrFailed);
    EXPECT_FALSE(pgm.ConnectOk());
    EXPECT_FALSE(pgm.DeviceInLoader());
    EXPECT_EQ(device.CommandCount(8), 0);
    EXPECT_TRUE(Sleeps().empty());
}

TEST_F(Programming, connect_direct_fails_at_once_when_no_request_fits_the_relay_path) {
    Plug({}, ProgramInfoRecord(256, 16, 64));
    ProbePgmComm pgm(kPort);
    // 127 hop pairs leave no room in the length byte even for an empty request.
    for (int hop = 0; hop < 127; ++hop) pgm.RelayThrough(hop);
    for (bool pulseDtr : {false, true}) {
        SCOPED_TRACE(pulseDtr ? "DTR pulse" : "command");
        RP_GETINFO info{};
        const auto start = Clock::now();
        EXPECT_FALSE(pgm.ConnectDirect(pulseDtr, &info));
        // The deadline is 5 s; failing at once is well under a second even on a busy machine.
        EXPECT_LT(MsSince(start), 1500);
        EXPECT_FALSE(pgm.ConnectOk());
    }
    EXPECT_EQ(pgm.Hops(), 127);
    EXPECT_TRUE(Sleeps().empty());
    EXPECT_TRUE(m_sim.Frames().empty());
}

TEST_F(Programming, a_short_record_never_replaces_the_last_good_one) {
    const std::vector<uint8_t> good = ProgramInfoRecord(256, 16, 64);
    ProgrammingDevice& device = Plug({}, std::vector<uint8_t>(good.begin(), good.begin() + 7));
    ProbePgmComm pgm(kPort);
    RP_GETINFO info{};
    EXPECT_FALSE(pgm.ConnectDirect(false, &info));
    EXPECT_GE(device.CommandCount(8), 5);
    EXPECT_EQ(pgm.FlashPageSize(), 0);
    EXPECT_EQ(pgm.FlashPages(), 0);

    // On a busy machine the reply to the last command 8 can come after the wait ended;
    // it must not be taken as the answer to the next request.
    auto settle = [&] {
        ASSERT_TRUE(m_sim.WaitUntilAnswered(std::chrono::seconds(5)));
        pgm.Flush();
    };
    settle();
    device.SetRecord(good);
    ASSERT_TRUE(pgm.PrgInfo());
    EXPECT_EQ(pgm.FlashPageSize(), 256);

    settle();
    const std::vector<uint8_t> other = ProgramInfoRecord(128, 99, 32);
    device.SetRecord(std::vector<uint8_t>(other.begin(), other.begin() + 7));
    EXPECT_FALSE(pgm.PrgInfo());
    EXPECT_EQ(pgm.FlashPageSize(), 256);
    EXPECT_EQ(pgm.FlashPages(), 16);
    EXPECT_EQ(pgm.EepromSize(), 64);
}

TEST_F(Programming, to_work_and_disconnect_without_an_answer) {
    ProgrammingDevice& device = Plug({9}, ProgramInfoRecord(64, 4, 16));
    ProbePgmComm pgm(kPort);
    RP_GETINFO info{};
    ASSERT_TRUE(pgm.ConnectRelay(9, 5, &info));
    EXPECT_TRUE(pgm.ToWork());
    EXPECT_FALSE(device.InProgrammingMode());
    EXPECT_TRUE(pgm.ConnectOk());

    device.SetSilent(true);
    auto start = Clock::now();
    EXPECT_FALSE(pgm.ToWork());
    EXPECT_GE(MsSince(start), 500);
    EXPECT_TRUE(pgm.ConnectOk());
    EXPECT_EQ(pgm.Hops(), 1);

    start = Clock::now();
    EXPECT_TRUE(pgm.Disconnect());
    EXPECT_GE(MsSince(start), 500);
    EXPECT_FALSE(pgm.ConnectOk());
    EXPECT_EQ(pgm.Hops(), 0);
    EXPECT_EQ(device.CommandCount(11), 3);
}

TEST_F(Programming, destroying_a_connected_object_sends_command_11_once) {
    ProgrammingDevice& device = Plug({}, ProgramInfoRecord(64, 4, 16));
    for (bool connect : {false, true}) {
        SCOPED_TRACE(connect ? "connected" : "not connected");
        const int before = device.CommandCount(11);
        const size_t framesBefore = m_sim.Frames().size();
        {
            ProbePgmComm pgm(kPort);
            RP_GETINFO info{};
            if (connect) {
                ASSERT_TRUE(pgm.ConnectDirect(false, &info));
            }
        }
        EXPECT_EQ(device.CommandCount(11) - before, connect ? 1 : 0);
        EXPECT_EQ(device.InProgrammingMode(), false);
        if (!connect) {
            EXPECT_EQ(m_sim.Frames().size(), framesBefore);
        }
    }
}

TEST_F(Programming, connect_relay_marks_a_failed_query_and_follows_the_hop) {
    struct Case {
        const char* what;
        std::vector<uint8_t> deviceHops;
        int hop;
        bool answersInfo;
        int hopsAfter;
    };
    const Case cases[] = {
        {"through hop 9, query answered", {9}, 9, true, 1},
        {"through hop 9, query unanswered", {9}, 9, false, 1},
        {"negative hop empties the path", {}, -1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_sim.Stop();
        ProgrammingDevice& device = Plug(c.deviceHops, ProgramInfoRecord(64, 4, 16));
        std::vector<uint8_t> record(40, 0);
        record[36] = 0x11;
        device.SetInfo(c.answersInfo ? record : std::vector<uint8_t>{});
        ProbePgmComm pgm(kPort);
        pgm.RelayThrough(7);
        if (c.hop >= 0) pgm.RelayThrough(-1);  // the hop given is the only one
        RP_GETINFO info{};
        EXPECT_TRUE(pgm.ConnectRelay(c.hop, 5, &info));
        EXPECT_EQ(info.status, c.answersInfo ? 0x11 : 254);
        EXPECT_EQ(device.CommandCount(3), 1);
        EXPECT_EQ(device.CommandCount(7), 1);
        EXPECT_EQ(pgm.Hops(), c.hopsAfter);
    }
}

TEST_F(Programming, to_prog_waits_only_after_a_bare_acknowledgement) {
    struct Case {
        std::vector<uint8_t> reply;
        bool result;
        std::vector<unsigned> sleeps;
    };
    const Case cases[] = {{{}, true, {1000}}, {{0x42}, false, {}}};
    for (const Case& c : cases) {
        m_sim.Stop();
        m_sleeps.clear();
        // The hook holds its own copy of the reply: the simulator's thread may still run
        // it after this case is gone.
        m_sim.SetRequestHook(
            [reply = c.reply](const devsim::Request& r) -> std::optional<devsim::Reply> {
                if (r.command != 7) return std::nullopt;
                return devsim::Reply{false, reply};
            });
        m_sim.Start();
        ProbePgmComm pgm(kPort);
        EXPECT_EQ(pgm.ToProg(5), c.result);
        EXPECT_EQ(Sleeps(), c.sleeps);
    }
}

TEST_F(Programming, connecting_without_an_open_port_does_nothing) {
    const int kMissing = 63;
    SetComPortPath(kMissing, "/nonexistent/tty-for-test");
    ProbePgmComm pgm(kMissing);
    SetComPortPath(kMissing, nullptr);
    ASSERT_FALSE(pgm.PortOk());
    RP_GETINFO info{};
    info.status = 0x33;
    EXPECT_FALSE(pgm.ConnectDirect(true, &info));
    EXPECT_FALSE(pgm.ConnectDirect(false, &info));
    EXPECT_FALSE(pgm.ConnectRelay(9, 5, &info));
    EXPECT_EQ(pgm.Hops(), 0);
    EXPECT_EQ(info.status, 0x33);
    EXPECT_TRUE(Sleeps().empty());
    EXPECT_EQ(pgm.LastError(), vtx::LinkError::NoPort);
    EXPECT_FALSE(pgm.DeviceInLoader());
}

// In-memory port for the modem line: logs DTR, purges and request frames, answers
// scripted commands, and puts reset noise on the line while DTR is raised.
struct PortScript {
    std::mutex mutex;
    std::vector<std::string> events;
    std::deque<uint8_t> input;
    std::vector<uint8_t> frame;
    bool refuseWrites = false;  // the line takes no byte (a stalled or vanished device)

    void Log(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
};

class FakePort : public platform::PortDevice {
public:
    explicit FakePort(std::shared_ptr<PortScript> script) : m_script(std::move(script)) {}

    int ReadByte(int) override {
        std::lock_guard<std::mutex> lock(m_script->mutex);
        if (m_script->input.empty()) return -1;
        const int value = m_script->input.front();
        m_script->input.pop_front();
        return value;
    }
    bool WriteByte(unsigned char value, int) override {
        std::lock_guard<std::mutex> lock(m_script->mutex);
        if (m_script->refuseWrites) return false;
        std::vector<uint8_t>& frame = m_script->frame;
        frame.push_back(value);
        if (frame.size() < 2 || frame.size() < frame[1] + 2u) return true;
        const uint8_t address = frame[2];  // no relay hops on this line
        const uint8_t command = frame[3];
        m_script->events.push_back("command " + std::to_string(command) + " to " +
                                   std::to_string(address));
        std::vector<uint8_t> reply;
        if (command == 3) reply = pgmtest::ReplyFrame({0x56, 0x54, 0x58});
        if (command == 8) reply = pgmtest::ReplyFrame(ProgramInfoRecord(256, 8, 32));
        m_script->input.insert(m_script->input.end(), reply.begin(), reply.end());
        frame.clear();
        return true;
    }
    void SetDtr(bool on) override {
        std::lock_guard<std::mutex> lock(m_script->mutex);
        m_script->events.push_back(on ? "DTR on" : "DTR off");
        if (on) m_script->input.push_back(0x00);  // noise of the resetting device
    }
    void SetRts(bool) override {}
    void Purge() override {
        std::lock_guard<std::mutex> lock(m_script->mutex);
        m_script->events.push_back("purge");
        m_script->input.clear();
    }
    void PurgeInput() override {
        std::lock_guard<std::mutex> lock(m_script->mutex);
        m_script->events.push_back("purge input");
        m_script->input.clear();
    }

private:
    std::shared_ptr<PortScript> m_script;
};

// The purge before each request drops input only: the end of an earlier request still
// on its way out is not cut off. The DTR pulse empties both buffers.
TEST(programming_purge_test, the_purge_before_a_request_keeps_output) {
    auto script = std::make_shared<PortScript>();
    platform::SetPortOpenerForTest(
        [script](const std::string&, unsigned long) { return std::make_unique<FakePort>(script); });
    {
        ProbePgmComm pgm(67);
        ASSERT_TRUE(pgm.PortOk());
        pgm.SetPurgeBeforeRequest(true);
        RP_GETINFO info{};
        EXPECT_TRUE(pgm.GetInfo(5, &info));
        std::lock_guard<std::mutex> lock(script->mutex);
        EXPECT_EQ(script->events, (std::vector<std::string>{"purge input", "command 3 to 5"}));
    }
    platform::SetPortOpenerForTest({});
}

TEST(programming_dtr_test, dtr_pulse_is_timed_and_purged_before_polling) {
    auto script = std::make_shared<PortScript>();
    platform::SetPortOpenerForTest(
        [script](const std::string&, unsigned long) { return std::make_unique<FakePort>(script); });
    platform::SetSleepHookForTest(
        [script](unsigned ms) { script->Log("sleep " + std::to_string(ms)); });
    {
        ProbePgmComm pgm(64);
        ASSERT_TRUE(pgm.PortOk());
        RP_GETINFO info{};
        EXPECT_TRUE(pgm.ConnectDirect(true, &info));
        EXPECT_EQ(pgm.FlashPageSize(), 256);
        std::lock_guard<std::mutex> lock(script->mutex);
        EXPECT_EQ(script->events,
                  (std::vector<std::string>{"command 3 to 255", "DTR on", "sleep 500", "purge",
                                            "DTR off", "sleep 100", "command 8 to 254"}));
        script->events.clear();
    }
    // Destruction of the connected object ended the connection.
    EXPECT_EQ(script->events, (std::vector<std::string>{"command 11 to 254"}));
    platform::SetSleepHookForTest({});
    platform::SetPortOpenerForTest({});
}

// A line that takes no byte fails each exchange at once as a write failure, and the
// loops built on exchanges stop instead of spinning until their deadlines.
TEST(programming_write_failure_test, a_line_that_takes_no_byte_fails_at_once) {
    auto script = std::make_shared<PortScript>();
    script->refuseWrites = true;
    platform::SetPortOpenerForTest(
        [script](const std::string&, unsigned long) { return std::make_unique<FakePort>(script); });
    platform::SetSleepHookForTest([](unsigned) {});
    {
        ProbePgmComm pgm(65);
        ASSERT_TRUE(pgm.PortOk());
        RP_GETINFO info{};
        const auto start = Clock::now();
        EXPECT_FALSE(pgm.GetInfo(5, &info));
        EXPECT_EQ(pgm.LastError(), vtx::LinkError::WriteFailed);
        EXPECT_FALSE(pgm.ConnectDirect(false, &info));
        EXPECT_EQ(pgm.LastError(), vtx::LinkError::WriteFailed);
        EXPECT_FALSE(pgm.ChangeAddr(5, 6));
        EXPECT_EQ(pgm.LastError(), vtx::LinkError::WriteFailed);
        EXPECT_LT(MsSince(start), 2000) << "ConnectDirect polls 5 s, ChangeAddr 10 s";
    }
    platform::SetSleepHookForTest({});
    platform::SetPortOpenerForTest({});
}

}  // namespace
