// The C interface (<vtx/telvaro_c.h>, here compiled as C++) against the device simulator
// on pseudo-terminals: kinds from the error record, queries, relay paths and whole
// programming runs.
#include <gtest/gtest.h>
#include <vtx/telvaro_c.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device_sim.h"
#include "programming_mode.h"
#include "pty_pair.h"

namespace {

struct LineCloser {
    void operator()(vtx_line* line) const { vtx_line_close(line); }
};
using LinePtr = std::unique_ptr<vtx_line, LineCloser>;

LinePtr Open(const std::string& path) {
    int error = -1;
    LinePtr line(vtx_line_open(path.c_str(), &error));
    EXPECT_EQ(error, VTX_OK) << vtx_error_text(error);
    return line;
}

std::vector<uint8_t> Bytes(size_t size, int salt) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + salt);
    return data;
}

// A simulator on a fresh pseudo-terminal and a line open on its other end.
class CLine : public ::testing::Test {
protected:
    CLine() : m_sim(m_pty.master()) {
        m_sim.Start();
        m_line = Open(m_pty.slavePath());
    }
    ~CLine() override {
        m_line.reset();
        m_sim.Stop();
    }
    vtx_line* line() { return m_line.get(); }

    testsupport::PtyPair m_pty;
    devsim::DeviceSimulator m_sim;
    LinePtr m_line;
};

TEST(c_api, open_reports_the_port_kind_and_returns_null) {
    const struct {
        const char* port;
        int kind;
    } cases[] = {
#ifdef _WIN32
        {"COM199", VTX_E_PORT_NOT_FOUND},
#else
        {"/nonexistent/tty-for-c-api", VTX_E_PORT_NOT_FOUND},
        {"/dev/null", VTX_E_PORT_NOT_SERIAL},
#endif
        {"", VTX_E_INVALID_ARGUMENT},
    };
    for (const auto& c : cases) {
        int error = -1;
        EXPECT_EQ(vtx_line_open(c.port, &error), nullptr) << c.port;
        EXPECT_EQ(error, c.kind) << c.port << ": " << vtx_error_text(error);
    }
    int error = -1;
    EXPECT_EQ(vtx_line_open(nullptr, &error), nullptr);
    EXPECT_EQ(error, VTX_E_INVALID_ARGUMENT);
    EXPECT_EQ(vtx_line_open("/nonexistent/tty-for-c-api", nullptr), nullptr);
}

TEST(c_api, a_null_line_is_refused_by_every_call) {
    uint8_t record[40] = {};
    uint32_t count = 0;
    EXPECT_EQ(vtx_relay_through(nullptr, 1), VTX_E_INVALID_ARGUMENT);
    EXPECT_EQ(vtx_get_info(nullptr, 5, record), VTX_E_INVALID_ARGUMENT);
    EXPECT_EQ(vtx_get_state(nullptr, 5, nullptr, 0, &count), VTX_E_INVALID_ARGUMENT);
    EXPECT_EQ(vtx_set_address(nullptr, 5, 6), VTX_E_INVALID_ARGUMENT);
    EXPECT_EQ(vtx_connect_direct(nullptr, record), VTX_E_INVALID_ARGUMENT);
    EXPECT_EQ(vtx_program_image(nullptr, record, 1, nullptr, 0, 0, nullptr, nullptr),
              VTX_E_INVALID_ARGUMENT);
    EXPECT_EQ(vtx_device_in_loader(nullptr), 0);
    vtx_line_close(nullptr);
}

TEST(c_api, every_kind_has_its_own_text) {
    const int kinds[] = {VTX_OK,
                         VTX_E_PORT_NOT_FOUND,
                         VTX_E_PORT_BUSY,
                         VTX_E_PORT_PERMISSION,
                         VTX_E_PORT_NOT_SERIAL,
                         VTX_E_PORT_BAUD,
                         VTX_E_PORT_IO,
                         VTX_E_PORT_RS485_REFUSED,
                         VTX_E_NO_PORT,
                         VTX_E_REQUEST_TOO_LONG,
                         VTX_E_WRITE_FAILED,
                         VTX_E_NO_REPLY,
                         VTX_E_SHORT_REPLY,
                         VTX_E_BAD_CHECKSUM,
                         VTX_E_REPLY_TOO_LONG,
                         VTX_E_REFUSED,
                         VTX_E_OUT_OF_RANGE,
                         VTX_E_CANCELLED,
                         VTX_E_COLLISION,
                         VTX_E_NO_ECHO,
                         VTX_E_INVALID_ARGUMENT,
                         VTX_E_STOPPED,
                         VTX_E_NOT_CONNECTED,
                         VTX_E_IMAGE_TOO_LARGE,
                         VTX_E_BAD_STATE,
                         VTX_E_NO_ROOM,
                         VTX_E_NO_MEMORY,
                         VTX_E_INTERNAL};
    const std::string unknown = vtx_error_text(-7);
    std::set<std::string> texts;
    for (int kind : kinds) {
        const std::string text = vtx_error_text(kind);
        EXPECT_NE(text, unknown) << kind;
        EXPECT_TRUE(texts.insert(text).second) << kind << " shares \"" << text << "\"";
    }
    EXPECT_EQ(std::string(vtx_error_text(100)), unknown);
    EXPECT_EQ(std::string(vtx_error_text(108)), unknown);
    EXPECT_EQ(std::string(vtx_error_text(213)), unknown);
}

TEST(c_api, lines_open_from_several_threads_at_once_each_reach_their_own_device) {
    constexpr int kLines = 4;
    std::vector<std::unique_ptr<testsupport::PtyPair>> ptys;
    std::vector<std::unique_ptr<devsim::DeviceSimulator>> sims;
    for (int i = 0; i < kLines; ++i) {
        ptys.push_back(std::make_unique<testsupport::PtyPair>());
        sims.push_back(std::make_unique<devsim::DeviceSimulator>(ptys.back()->master()));
        devsim::Device device;
        device.address = static_cast<uint8_t>(10 + i);
        device.info = {static_cast<uint8_t>(0xA0 + i)};
        sims.back()->AddDevice(device);
        sims.back()->Start();
    }
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kLines; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                int error = -1;
                LinePtr line(vtx_line_open(ptys[i]->slavePath().c_str(), &error));
                uint8_t record[40] = {};
                if (line && vtx_get_info(line.get(), static_cast<uint8_t>(10 + i), record) == 0 &&
                    record[0] == 0xA0 + i)
                    ++good;
            }
        });
    for (auto& t : threads) t.join();
    for (auto& sim : sims) sim->Stop();
    EXPECT_EQ(good, kLines * 5);
}

TEST_F(CLine, get_info_fills_what_the_device_sent_and_keeps_the_rest) {
    devsim::Device device;
    device.address = 7;
    device.info = Bytes(40, 1);
    m_sim.AddDevice(device);
    devsim::Device shorter;
    shorter.address = 8;
    shorter.info = {0x11, 0x22, 0x33};
    m_sim.AddDevice(shorter);

    uint8_t record[40];
    std::memset(record, 0xEE, sizeof record);
    uint32_t length = 0;
    ASSERT_EQ(vtx_get_info_length(line(), 7, record, &length), VTX_OK);
    EXPECT_EQ(length, 40u);
    EXPECT_EQ(std::vector<uint8_t>(record, record + 40), device.info);

    std::memset(record, 0xEE, sizeof record);
    ASSERT_EQ(vtx_get_info_length(line(), 8, record, &length), VTX_OK);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(record[2], 0x33);
    EXPECT_EQ(record[3], 0xEE);
}

TEST_F(CLine, failed_exchanges_report_the_link_kind) {
    devsim::Device device;
    device.address = 9;
    device.info = Bytes(40, 2);
    m_sim.AddDevice(device);
    const struct {
        devsim::FaultKind fault;
        int kind;
    } cases[] = {
        {devsim::FaultKind::Silent, VTX_E_NO_REPLY},
        {devsim::FaultKind::WrongChecksum, VTX_E_BAD_CHECKSUM},
        {devsim::FaultKind::CutShort, VTX_E_SHORT_REPLY},
        {devsim::FaultKind::Oversized, VTX_E_REPLY_TOO_LONG},
    };
    vtx_set_query_timeout(line(), 150);
    uint8_t record[40];
    for (const auto& c : cases) {
        m_sim.ClearFaults();
        devsim::FaultRule rule;
        rule.kind = c.fault;
        rule.times = 1;
        m_sim.AddFault(rule);
        EXPECT_EQ(vtx_get_info(line(), 9, record), c.kind) << vtx_error_text(c.kind);
        ASSERT_TRUE(m_sim.WaitUntilAnswered(std::chrono::milliseconds(2000)));
    }
    EXPECT_EQ(vtx_get_info(line(), 9, record), VTX_OK) << "the line recovers";
    EXPECT_EQ(vtx_get_info(line(), 9, nullptr), VTX_E_INVALID_ARGUMENT);
}

TEST_F(CLine, relay_path_reaches_a_device_behind_hops_until_cleared) {
    devsim::Device behind;
    behind.hops = {12, 9};  // line order: 12 is on the line, 9 behind it
    behind.address = 5;
    behind.info = {0x42};
    m_sim.AddDevice(behind);
    vtx_set_query_timeout(line(), 150);

    uint8_t record[40] = {};
    EXPECT_EQ(vtx_get_info(line(), 5, record), VTX_E_NO_REPLY);
    ASSERT_EQ(vtx_relay_through(line(), 9), VTX_OK);
    ASSERT_EQ(vtx_relay_through(line(), 12), VTX_OK);  // added last: first on the line
    ASSERT_EQ(vtx_get_info(line(), 5, record), VTX_OK);
    EXPECT_EQ(record[0], 0x42);
    ASSERT_EQ(vtx_relay_clear(line()), VTX_OK);
    EXPECT_EQ(vtx_get_info(line(), 5, record), VTX_E_NO_REPLY);
}

TEST_F(CLine, state_gives_chips_with_attributes_and_port_entries) {
    devsim::Device device;
    device.address = 6;
    std::vector<devsim::Chip> chips = {{"ALPHA", 3, {{1, 2}, {3, 4}}}, {"BETA", 0, {}}};
    chips.push_back({"GAMMA", 17, {}});
    for (int i = 0; i < 100; ++i)  // more than one page of entries
        chips[2].ports.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i)});
    device.statePages = devsim::BuildStatePages(chips);
    m_sim.AddDevice(device);

    vtx_chip got[3];
    uint32_t count = 0;
    ASSERT_EQ(vtx_get_state(line(), 6, got, 3, &count), VTX_OK);
    ASSERT_EQ(count, 3u);
    for (size_t i = 0; i < chips.size(); ++i) {
        EXPECT_EQ(std::string(got[i].name), chips[i].name);
        EXPECT_EQ(got[i].attr, chips[i].attr);
        ASSERT_EQ(got[i].port_count, chips[i].ports.size());
        for (size_t p = 0; p < chips[i].ports.size(); ++p) {
            EXPECT_EQ(got[i].ports[p][0], chips[i].ports[p].first);
            EXPECT_EQ(got[i].ports[p][1], chips[i].ports[p].second);
        }
    }

    vtx_chip one[1];
    count = 0;
    EXPECT_EQ(vtx_get_state(line(), 6, one, 1, &count), VTX_E_NO_ROOM);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(one[0].name), "ALPHA");
    EXPECT_EQ(vtx_get_state(line(), 6, nullptr, 0, &count), VTX_E_NO_ROOM);
}

TEST_F(CLine, state_that_names_an_unlisted_chip_is_a_kind_not_an_exception) {
    devsim::Device device;
    device.address = 6;
    std::vector<uint8_t> page0 = {2, 0, 'A'};  // two pages, one chip "A"
    page0.resize(2 + 15, 0);
    page0.push_back(1);  // its attribute
    page0.push_back(0xFF);
    device.statePages = {page0, {4, 1, 2, 0xFF}};  // a port entry of chip 4
    m_sim.AddDevice(device);
    vtx_chip chips[4];
    uint32_t count = 0;
    EXPECT_EQ(vtx_get_state(line(), 6, chips, 4, &count), VTX_E_BAD_STATE);
}

TEST_F(CLine, set_address_moves_the_device) {
    devsim::Device device;
    device.address = 5;
    device.info = {0x55};
    m_sim.AddDevice(device);
    ASSERT_EQ(vtx_set_address(line(), 5, 9), VTX_OK);
    EXPECT_TRUE(m_sim.FindDevice({}, 9).has_value());
    EXPECT_FALSE(m_sim.FindDevice({}, 5).has_value());
}

// A device in programming mode through the simulator's programming hook.
class CProgramming : public CLine {
protected:
    static constexpr unsigned kPageSize = 64, kPages = 8, kEeprom = 32;

    CProgramming() : m_device({}, 5, {kPageSize, 0, kPages, 0, kEeprom, 0, 0, 0}) {
        m_device.SetInfo(Bytes(40, 9));
        m_sim.SetRequestHook(m_device.Hook());
    }
    ~CProgramming() override {
        m_line.reset();  // ends a connection while the device still answers
        m_sim.Stop();
    }

    devsim::ProgrammingDevice m_device;
};

struct Progress {
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    uint32_t stopAt = 0;  // 0: never

    static int Call(void* context, uint32_t done, uint32_t total) {
        auto* self = static_cast<Progress*>(context);
        self->calls.emplace_back(done, total);
        return self->stopAt != 0 && done >= self->stopAt;
    }
};

TEST_F(CProgramming, whole_image_lands_in_the_device_and_the_device_returns_to_work) {
    const std::vector<uint8_t> flash = Bytes(kPageSize * 2 + 10, 3);  // last page partial
    const std::vector<uint8_t> eeprom = Bytes(5, 4);

    uint8_t record[40] = {};
    EXPECT_EQ(vtx_write_eeprom(line(), 0, 1), VTX_E_NOT_CONNECTED);
    ASSERT_EQ(vtx_connect_address(line(), 5, record), VTX_OK);
    EXPECT_EQ(std::vector<uint8_t>(record, record + 40), Bytes(40, 9));
    uint32_t pageSize = 0, pages = 0, eepromSize = 0;
    ASSERT_EQ(vtx_program_info(line(), &pageSize, &pages, &eepromSize), VTX_OK);
    EXPECT_EQ(pageSize, kPageSize);
    EXPECT_EQ(pages, kPages);
    EXPECT_EQ(eepromSize, kEeprom);

    Progress progress;
    ASSERT_EQ(vtx_program_image(line(), flash.data(), flash.size(), eeprom.data(), eeprom.size(), 0,
                                &Progress::Call, &progress),
              VTX_OK);
    const std::vector<uint8_t> written = m_device.Flash();
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + flash.size()), flash);
    EXPECT_EQ(written[flash.size()], 0xFF);
    const std::vector<uint8_t> eepromWritten = m_device.Eeprom();
    EXPECT_EQ(std::vector<uint8_t>(eepromWritten.begin(), eepromWritten.begin() + 5), eeprom);
    ASSERT_EQ(progress.calls.size(), 8u);  // 3 pages and 5 EEPROM bytes
    EXPECT_EQ(progress.calls.back(), std::make_pair(8u, 8u));

    EXPECT_EQ(vtx_device_in_loader(line()), 1);
    ASSERT_EQ(vtx_to_work(line()), VTX_OK);
    EXPECT_FALSE(m_device.InProgrammingMode());
    EXPECT_EQ(vtx_device_in_loader(line()), 0);
    EXPECT_EQ(vtx_write_page(line(), 0, flash.data(), kPageSize), VTX_E_NOT_CONNECTED);
}

TEST_F(CProgramming, writes_outside_the_geometry_are_refused_before_sending) {
    ASSERT_EQ(vtx_connect_direct(line(), nullptr), VTX_OK);
    const std::vector<uint8_t> page(kPageSize, 0);
    const std::vector<uint8_t> big(kPageSize * kPages + 1, 0);
    m_sim.ClearLog();
    EXPECT_EQ(vtx_write_page(line(), kPages, page.data(), page.size()), VTX_E_OUT_OF_RANGE);
    EXPECT_EQ(vtx_write_page(line(), 0, page.data(), page.size() - 1), VTX_E_INVALID_ARGUMENT);
    EXPECT_EQ(vtx_write_eeprom(line(), kEeprom, 1), VTX_E_OUT_OF_RANGE);
    EXPECT_EQ(vtx_program_image(line(), big.data(), big.size(), nullptr, 0, 0, nullptr, nullptr),
              VTX_E_IMAGE_TOO_LARGE);
    EXPECT_EQ(vtx_program_image(line(), nullptr, 0, big.data(), kEeprom + 1, 0, nullptr, nullptr),
              VTX_E_IMAGE_TOO_LARGE);
    EXPECT_TRUE(m_sim.Frames().empty());
}

TEST_F(CProgramming, refused_pages_are_retried_and_a_lasting_refusal_is_reported) {
    ASSERT_EQ(vtx_connect_direct(line(), nullptr), VTX_OK);
    const std::vector<uint8_t> flash = Bytes(kPageSize * 3, 5);
    m_device.RefusePage(1, 2);
    ASSERT_EQ(
        vtx_program_image(line(), flash.data(), flash.size(), nullptr, 0, 2, nullptr, nullptr),
        VTX_OK);
    const std::vector<uint8_t> written = m_device.Flash();
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + flash.size()), flash);

    m_device.RefusePage(2, -1);
    EXPECT_EQ(
        vtx_program_image(line(), flash.data(), flash.size(), nullptr, 0, 1, nullptr, nullptr),
        VTX_E_REFUSED);
}

TEST_F(CProgramming, progress_callback_stops_the_run_and_the_device_stays_in_its_loader) {
    ASSERT_EQ(vtx_connect_direct(line(), nullptr), VTX_OK);
    const std::vector<uint8_t> flash = Bytes(kPageSize * 4, 6);
    Progress progress;
    progress.stopAt = 2;
    EXPECT_EQ(vtx_program_image(line(), flash.data(), flash.size(), nullptr, 0, 0, &Progress::Call,
                                &progress),
              VTX_E_STOPPED);
    EXPECT_EQ(progress.calls.size(), 2u);
    EXPECT_EQ(m_device.CommandCount(9), 2);
    EXPECT_EQ(vtx_device_in_loader(line()), 1);
    EXPECT_TRUE(m_device.InProgrammingMode());
    m_line.reset();  // closing ends the connection
    EXPECT_FALSE(m_device.InProgrammingMode());
}

#ifndef _WIN32
// The simulator is started by the fixture without echo; these lines get their own.
TEST(c_api_line_settings, local_echo_and_rs485_are_line_settings_with_their_own_kinds) {
    testsupport::PtyPair pty;
    devsim::DeviceSimulator sim(pty.master());
    sim.SetEcho(true, 2);
    devsim::Device device;
    device.address = 9;
    device.info = {0x42};
    sim.AddDevice(device);
    sim.Start();
    LinePtr line = Open(pty.slavePath());
    ASSERT_TRUE(line);
    vtx_set_query_timeout(line.get(), 150);
    uint8_t record[40] = {};
    EXPECT_EQ(vtx_set_local_echo(line.get(), 1), VTX_OK);
    EXPECT_EQ(vtx_get_info(line.get(), 9, record), VTX_OK);
    EXPECT_EQ(record[0], 0x42);
    EXPECT_EQ(vtx_get_info(line.get(), 9, record), VTX_E_COLLISION);
    EXPECT_EQ(vtx_set_local_echo(line.get(), 0), VTX_OK);
    EXPECT_NE(vtx_get_info(line.get(), 9, record), VTX_OK) << "an echo taken for the reply";

    // A pseudo-terminal has no RS-485 mode; software control needs none.
    EXPECT_EQ(vtx_set_rs485(line.get(), VTX_RS485_DRIVER, 1, 0, 0), VTX_E_PORT_RS485_REFUSED);
    EXPECT_EQ(vtx_set_rs485(line.get(), VTX_RS485_SOFTWARE, 0, 1, 1), VTX_OK);
    const int bad[][4] = {{3, 1, 0, 0}, {-1, 1, 0, 0}, {1, 1, 101, 0}, {1, 1, 0, -1}};
    for (const auto& b : bad)
        EXPECT_EQ(vtx_set_rs485(line.get(), b[0], b[1], b[2], b[3]), VTX_E_INVALID_ARGUMENT);
    EXPECT_EQ(vtx_set_rs485(nullptr, VTX_RS485_OFF, 1, 0, 0), VTX_E_INVALID_ARGUMENT);
    EXPECT_EQ(vtx_set_local_echo(nullptr, 1), VTX_E_INVALID_ARGUMENT);
    line.reset();
    sim.Stop();
}
#endif

}  // namespace
