// The C interface (<vtx/telvaro_c.h>, here compiled as C++) against the device simulator
// on pseudo-terminals: kinds from the error record, queries, relay paths and whole
// programming runs.
#include <gtest/gtest.h>
#include <vtx/telvaro.h>
#include <vtx/telvaro_c.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "device_sim.h"
#include "programming_mode.h"
#include "pty_pair.h"
#ifndef _WIN32
#include "pty_hub.h"
#endif

namespace {

// Lets a unique_ptr own the C handle, so a test that returns early at an ASSERT still closes its
// line.
struct LineCloser {
    void operator()(vtx_line* line) const { vtx_line_close(line); }
};
using LinePtr = std::unique_ptr<vtx_line, LineCloser>;

// Opens a line that is expected to work. A failure is recorded but does not end the test, and the
// pointer returned is then null, so a caller that cannot go on must check it.
LinePtr Open(const std::string& path) {
    int error = -1;
    LinePtr line(vtx_line_open(path.c_str(), &error));
    EXPECT_EQ(error, VTX_OK) << vtx_error_text(error);
    return line;
}

// Makes a repeatable pattern: byte i is i * 13 + salt modulo 256. With salt 3 it starts 3, 16, 29,
// and byte 20 is 263 - 256 = 7. Neighbouring 64-byte pages start 64 apart (832 modulo 256), so
// swapped neighbours show up, and different salts tell devices and images apart.
std::vector<uint8_t> Bytes(size_t size, int salt) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + salt);
    return data;
}

// A fault on the replies to command (-1: any), times times (-1: always).
__attribute__((noinline)) devsim::FaultRule Fault(devsim::FaultKind kind, int command, int times,
                                                  std::chrono::milliseconds delay = {}) {
    // The address is left at the rule's default here; the scan test sets it afterwards to confine
    // the fault to one device.
    devsim::FaultRule rule;
    rule.kind = kind;
    rule.command = command;
    rule.times = times;
    rule.delay = delay;
    return rule;
}

// A simulator on a fresh pseudo-terminal and a line open on its other end.
class CLine : public ::testing::Test {
protected:
    // The simulator takes the master end and is started before the line opens the slave end, so it
    // is ready for the first request.
    CLine() : m_sim(m_pty.master()) {
        m_sim.Start();
        m_line = Open(m_pty.slavePath());
    }
    // The line closes first, while the simulator can still answer anything the close sends; only
    // then is the simulator stopped.
    ~CLine() override {
        m_line.reset();
        m_sim.Stop();
    }
    vtx_line* line() { return m_line.get(); }

    // Declaration order matters: the simulator is built from the terminal's master, and members
    // are destroyed in reverse, so the terminal outlives both of its users.
    testsupport::PtyPair m_pty;
    devsim::DeviceSimulator m_sim;
    LinePtr m_line;
};

// A failed open must return null and overwrite the preset -1 with the right kind. The table
// differs by platform because device names do; the empty name is refused as an argument on both.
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
    // A null name is refused as an argument, like the empty one, instead of being read.
    int error = -1;
    EXPECT_EQ(vtx_line_open(nullptr, &error), nullptr);
    EXPECT_EQ(error, VTX_E_INVALID_ARGUMENT);
    // The error pointer is optional: a caller that passes null still gets the null line.
    EXPECT_EQ(vtx_line_open("/nonexistent/tty-for-c-api", nullptr), nullptr);
}

// Passes null for the line to calls of each sort: queries, relays, connections, jobs, cancel and
// detach. Those that return a kind must say invalid argument instead of reading through the
// pointer.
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
    EXPECT_EQ(vtx_program(nullptr, VTX_ENTRY_DIRECT, 0, record, 1, nullptr, 0, 0, 0, 0, 0, nullptr,
                          nullptr, nullptr),
              VTX_E_INVALID_ARGUMENT);
    EXPECT_EQ(vtx_line_cancel(nullptr), VTX_E_INVALID_ARGUMENT);
    EXPECT_EQ(vtx_detach(nullptr), VTX_E_INVALID_ARGUMENT);
    // This call answers yes or no rather than with a kind, so a null line reads as "not in a
    // loader".
    EXPECT_EQ(vtx_device_in_loader(nullptr), 0);
    // Nothing to compare here: closing null has to return without effect, as free does.
    vtx_line_close(nullptr);
}

// Texts and tokens must be known and pairwise different. Callers tell failures apart by them, and
// the CKind suite at the end uses the tokens as test names, which have to be unique.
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
                         VTX_E_DTR_FAILED,
                         VTX_E_COLLISION,
                         VTX_E_NO_ECHO,
                         VTX_E_INVALID_ARGUMENT,
                         VTX_E_STOPPED,
                         VTX_E_NOT_CONNECTED,
                         VTX_E_IMAGE_TOO_LARGE,
                         VTX_E_BAD_STATE,
                         VTX_E_NO_ROOM,
                         VTX_E_NO_MEMORY,
                         VTX_E_INTERNAL,
                         VTX_E_MOVED_ACK_LOST,
                         VTX_E_SEVERAL_DEVICES,
                         VTX_E_LOADER_OCCUPIED,
                         VTX_E_NOT_ACKNOWLEDGED,
                         VTX_E_NO_PROGRAM_INFO,
                         VTX_E_GEOMETRY_CHANGED,
                         VTX_E_PAGE_TOO_LONG,
                         VTX_E_WRONG_DEVICE,
                         VTX_E_NO_LOADER,
                         VTX_E_BAD_JOB,
                         VTX_E_NOT_LEFT,
                         VTX_E_RESUME_UNCHECKED};
    // -7 is no kind, so its text is the fallback phrase. Comparing with it finds a kind that was
    // given a number but no text.
    const std::string unknown = vtx_error_text(-7);
    std::set<std::string> texts, tokens;
    for (int kind : kinds) {
        const std::string text = vtx_error_text(kind);
        EXPECT_NE(text, unknown) << kind;
        // insert reports false in second when the text is already in the set, which is how a
        // duplicate is noticed.
        EXPECT_TRUE(texts.insert(text).second) << kind << " shares \"" << text << "\"";
        const std::string token = vtx_error_token(kind);
        EXPECT_NE(token, "unknown") << kind;
        EXPECT_TRUE(tokens.insert(token).second) << kind << " shares " << token;
    }
    // Numbers that are no kind; the job kinds that end a job under another number.
    for (int kind : {100, 108, 214, 300, 310, 400, 401, 407, 410, 414, 416, 500}) {
        // The numbers in this list lie among and beyond the valid ranges, so a lookup that fell
        // back to a neighbouring entry would fail here.
        EXPECT_EQ(std::string(vtx_error_text(kind)), unknown) << kind;
        EXPECT_EQ(std::string(vtx_error_token(kind)), "unknown") << kind;
    }
}

// Takes samples from the three C++ error enums, PortError, LinkError and JobError, and compares
// the C strings with what Token and Describe give for the same error. The interface must not carry
// wording of its own for them.
TEST(c_api, kinds_of_the_library_take_their_token_and_phrase_from_its_one_list) {
    const struct {
        int kind;
        const char* token;
        const char* phrase;
    } cases[] = {
        {VTX_E_PORT_BUSY, vtx::Token(vtx::PortError::Busy), vtx::Describe(vtx::PortError::Busy)},
        {VTX_E_NO_REPLY, vtx::Token(vtx::LinkError::NoReply),
         vtx::Describe(vtx::LinkError::NoReply)},
        {VTX_E_CANCELLED, vtx::Token(vtx::LinkError::Cancelled),
         vtx::Describe(vtx::LinkError::Cancelled)},
        {VTX_E_LOADER_OCCUPIED, vtx::Token(vtx::JobError::LoaderOccupied),
         vtx::Describe(vtx::JobError::LoaderOccupied)},
        {VTX_E_NOT_CONNECTED, vtx::Token(vtx::JobError::NotConnected),
         vtx::Describe(vtx::JobError::NotConnected)},
        {VTX_E_IMAGE_TOO_LARGE, vtx::Token(vtx::JobError::ImageTooLarge),
         vtx::Describe(vtx::JobError::ImageTooLarge)},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(vtx_error_token(c.kind), c.token);
        EXPECT_STREQ(vtx_error_text(c.kind), c.phrase);
    }
    // One token is spelled out. The rows above compare two lookups and would still agree if both
    // changed together; this line would not.
    EXPECT_STREQ(vtx_error_token(VTX_E_NO_REPLY), "noReply");
}

// The _ex form also hands out the system's error number. /tmp and /dev/null share the kind "not
// serial" but differ there: a directory gives EISDIR, and a device that opens but is no terminal
// gives ENOTTY.
TEST(c_api, version_and_the_system_error_of_a_failed_open) {
    EXPECT_STREQ(vtx_version(), TELVARO_VERSION_TEXT);
#ifndef _WIN32
    const struct {
        const char* port;
        int kind;
        int system;
    } cases[] = {
        {"/nonexistent/tty-for-c-api", VTX_E_PORT_NOT_FOUND, ENOENT},
        {"/tmp", VTX_E_PORT_NOT_SERIAL, EISDIR},  // a directory: not a serial port
        {"/dev/null", VTX_E_PORT_NOT_SERIAL, ENOTTY},
    };
    for (const auto& c : cases) {
        int error = -1, system = -1;
        EXPECT_EQ(vtx_line_open_ex(c.port, &error, &system), nullptr);
        EXPECT_EQ(error, c.kind) << c.port;
        EXPECT_EQ(system, c.system) << c.port;
    }
#endif
}

TEST(c_api, lines_open_from_several_threads_at_once_each_reach_their_own_device) {
    constexpr int kLines = 4;
    // Held by pointer so that a pty or simulator keeps its address while the vectors grow; the
    // simulators were built from those ptys.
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
    // The workers add to this counter concurrently, hence the atomic. They capture i by value,
    // because the loop variable changes while they run, and the rest by reference.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kLines; ++i)
        threads.emplace_back([&, i] {
            // The line is opened and closed in each round, so opens and closes overlap with the
            // exchanges of the other threads too.
            for (int round = 0; round < 5; ++round) {
                int error = -1;
                LinePtr line(vtx_line_open(ptys[i]->slavePath().c_str(), &error));
                uint8_t record[40] = {};
                if (line && vtx_get_info(line.get(), static_cast<uint8_t>(10 + i), record) == 0 &&
                    record[0] == 0xA0 + i)
                    ++good;
            }
        });
    // The workers are joined before the simulators stop; a simulator stopped earlier would leave a
    // round unanswered.
    for (auto& t : threads) t.join();
    for (auto& sim : sims) sim->Stop();
    // 4 lines times 5 rounds: 20 good answers, so a single failed open or wrong byte shows.
    EXPECT_EQ(good, kLines * 5);
}

// The record is 40 bytes long, but a device may send fewer. The length call reports how many
// arrived, and bytes past them must keep what the caller had there.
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
    // 0xEE is a marker that neither device sends at the places checked, so an untouched byte can
    // be told from one filled with zero.
    std::memset(record, 0xEE, sizeof record);
    uint32_t length = 0;
    ASSERT_EQ(vtx_get_info_length(line(), 7, record, &length), VTX_OK);
    EXPECT_EQ(length, 40u);
    EXPECT_EQ(std::vector<uint8_t>(record, record + 40), device.info);

    std::memset(record, 0xEE, sizeof record);
    ASSERT_EQ(vtx_get_info_length(line(), 8, record, &length), VTX_OK);
    EXPECT_EQ(length, 3u);
    // The third byte is the last one sent; the one after it still holds the marker.
    EXPECT_EQ(record[2], 0x33);
    EXPECT_EQ(record[3], 0xEE);
}

// Each way of spoiling a reply has to come out as its own kind, and the line must be usable
// afterwards.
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
    // Shortens the wait in the silent row, which has to run to its deadline.
    vtx_set_query_timeout(line(), 150);
    uint8_t record[40];
    for (const auto& c : cases) {
        m_sim.ClearFaults();
        devsim::FaultRule rule;
        rule.kind = c.fault;
        // Spoils a single reply, so the fault is used up by the query of its own row.
        rule.times = 1;
        m_sim.AddFault(rule);
        EXPECT_EQ(vtx_get_info(line(), 9, record), c.kind) << vtx_error_text(c.kind);
        // Waits for the simulator to finish with the request before the next row changes its
        // faults; bytes still being sent would otherwise fall into that row.
        ASSERT_TRUE(m_sim.WaitUntilAnswered(std::chrono::milliseconds(2000)));
    }
    EXPECT_EQ(vtx_get_info(line(), 9, record), VTX_OK) << "the line recovers";
    // The null record is tried on a line and device known to answer, so the kind can only be about
    // the argument.
    EXPECT_EQ(vtx_get_info(line(), 9, nullptr), VTX_E_INVALID_ARGUMENT);
}

// The path is built from the device outwards: 9, the relay next to the device, is added first, and
// 12, the one on the line, last. The device itself lists its hops the other way round.
TEST_F(CLine, relay_path_reaches_a_device_behind_hops_until_cleared) {
    devsim::Device behind;
    behind.hops = {12, 9};  // line order: 12 is on the line, 9 behind it
    behind.address = 5;
    behind.info = {0x42};
    m_sim.AddDevice(behind);
    vtx_set_query_timeout(line(), 150);

    uint8_t record[40] = {};
    // Without a path the request stays on the line, where nobody has address 5. This shows that
    // the later success is due to the relays.
    EXPECT_EQ(vtx_get_info(line(), 5, record), VTX_E_NO_REPLY);
    ASSERT_EQ(vtx_relay_through(line(), 9), VTX_OK);
    ASSERT_EQ(vtx_relay_through(line(), 12), VTX_OK);  // added last: first on the line
    ASSERT_EQ(vtx_get_info(line(), 5, record), VTX_OK);
    EXPECT_EQ(record[0], 0x42);
    ASSERT_EQ(vtx_relay_clear(line()), VTX_OK);
    // Clearing brings back the first situation: address 5 is again looked for directly on the
    // line.
    EXPECT_EQ(vtx_get_info(line(), 5, record), VTX_E_NO_REPLY);
}

// Sends a state through the simulator's page builder and reads it back as an array of chips. The
// three chips cover a few ports, none at all, and more than fit one page, so entries must be
// joined across pages.
TEST_F(CLine, state_gives_chips_with_attributes_and_port_entries) {
    devsim::Device device;
    device.address = 6;
    std::vector<devsim::Chip> chips = {{"ALPHA", 3, {{1, 2}, {3, 4}}}, {"BETA", 0, {}}};
    // Added separately because its ports are generated: entry i is the pair (i, 255 - i), for
    // example (10, 245), so a lost, repeated or swapped entry changes a comparison.
    chips.push_back({"GAMMA", 17, {}});
    for (int i = 0; i < 100; ++i)  // more than one page of entries
        chips[2].ports.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i)});
    device.statePages = devsim::BuildStatePages(chips);
    m_sim.AddDevice(device);

    vtx_chip got[3];
    uint32_t count = 0;
    ASSERT_EQ(vtx_get_state(line(), 6, got, 3, &count), VTX_OK);
    // The loops index got by chip number, so the count is asserted first.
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
    // Too small an array is an error, yet the call still reports how many chips there are, 3, and
    // fills the one that fits. A caller can enlarge its array to that count and ask again.
    EXPECT_EQ(vtx_get_state(line(), 6, one, 1, &count), VTX_E_NO_ROOM);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(one[0].name), "ALPHA");
    // A null array with capacity 0 is a lack of room, not an invalid argument.
    EXPECT_EQ(vtx_get_state(line(), 6, nullptr, 0, &count), VTX_E_NO_ROOM);
}

// The device's data contradicts itself: one chip is listed, but a port entry belongs to chip 4.
// The C interface must turn that into a kind, since an exception may not cross into C callers.
TEST_F(CLine, state_that_names_an_unlisted_chip_is_a_kind_not_an_exception) {
    devsim::Device device;
    device.address = 6;
    std::vector<uint8_t> page0 = {2, 0, 'A'};  // two pages, one chip "A"
    // Pads the name with zeros: 2 bytes in front and 15 for the name make 17, so the attribute
    // pushed next is byte 17.
    page0.resize(2 + 15, 0);
    page0.push_back(1);  // its attribute
    page0.push_back(0xFF);
    device.statePages = {page0, {4, 1, 2, 0xFF}};  // a port entry of chip 4
    m_sim.AddDevice(device);
    // There is room for four chips, so the listed one fits and the lack-of-room kind cannot hide
    // the one under test.
    vtx_chip chips[4];
    uint32_t count = 0;
    EXPECT_EQ(vtx_get_state(line(), 6, chips, 4, &count), VTX_E_BAD_STATE);
}

// Looks into the simulator instead of trusting the return value: the device must be at 9 and gone
// from 5, since a copy left at 5 would mean two devices.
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
    // 8 pages of 64 bytes make 512 bytes of flash, next to 32 bytes of EEPROM. The values must
    // stay below 256, because Record puts each into a single byte.
    static constexpr unsigned kPageSize = 64, kPages = 8, kEeprom = 32;

    // The hook offers each request to m_device, then to the devices in m_more until one replies.
    // If none does, the empty reply leaves the request to the simulator's plain devices, which is
    // how the relay tests get their state answers.
    CProgramming() : m_device({}, 5, Record()) {
        m_device.SetInfo(Bytes(40, 9));
        m_sim.SetRequestHook([this](const devsim::Request& request) {
            std::optional<devsim::Reply> reply = m_device.Handle(request);
            std::lock_guard<std::mutex> lock(m_moreMutex);
            for (auto it = m_more.begin(); !reply && it != m_more.end(); ++it)
                reply = (*it)->Handle(request);
            return reply;
        });
    }
    ~CProgramming() override {
        m_line.reset();  // ends a connection while the device still answers
        // Stopped here and not left to the base class: the hook uses members of this class, which
        // are gone by the time the base destructor runs.
        m_sim.Stop();
    }
    // The geometry a device reports: page size, page count and EEPROM size sit in bytes 0, 2 and
    // 4. Code under test reads them back through vtx_program_info.
    static std::vector<uint8_t> Record() { return {kPageSize, 0, kPages, 0, kEeprom, 0, 0, 0}; }
    // One more device of the same geometry at address behind hops (line order); its
    // information record is Bytes(40, salt).
    devsim::ProgrammingDevice& AddDevice(const std::vector<uint8_t>& hops, uint8_t address,
                                         int salt) {
        auto device = std::make_unique<devsim::ProgrammingDevice>(hops, address, Record());
        device->SetInfo(Bytes(40, salt));
        // The simulator is already running and its hook walks this list, so adding to it needs the
        // same lock.
        std::lock_guard<std::mutex> lock(m_moreMutex);
        m_more.push_back(std::move(device));
        // The reference stays good when more devices are added: the vector moves its pointers, not
        // the devices they own.
        return *m_more.back();
    }

    devsim::ProgrammingDevice m_device;
    // Guards m_more, which the test's thread extends while the simulator's hook reads it.
    std::mutex m_moreMutex;
    std::vector<std::unique_ptr<devsim::ProgrammingDevice>> m_more;
};

// Records the progress calls and can stop the run. The unit depends on the call: vtx_program_image
// counts pages plus EEPROM bytes, while vtx_program counts bytes, so stopAt means different things
// in the two.
struct Progress {
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    uint32_t stopAt = 0;  // 0: never

    // Static, because a C callback has no object; the test passes the address of its Progress as
    // the context.
    static int Call(void* context, uint32_t done, uint32_t total) {
        auto* self = static_cast<Progress*>(context);
        self->calls.emplace_back(done, total);
        // Non-zero asks the library to stop. The comparison is "at least", so stopAt = 1 also
        // works where done jumps from 0 to a whole page.
        return self->stopAt != 0 && done >= self->stopAt;
    }
};

// Takes the manual route from start to end: connect, read the geometry, write, return to work. It
// also checks that writes are refused both before the connection and after it ended.
TEST_F(CProgramming, whole_image_lands_in_the_device_and_the_device_returns_to_work) {
    const std::vector<uint8_t> flash = Bytes(kPageSize * 2 + 10, 3);  // last page partial
    const std::vector<uint8_t> eeprom = Bytes(5, 4);

    uint8_t record[40] = {};
    // Tried before any connection, so the refusal depends on the line's state and not on the
    // address, which is within the EEPROM.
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
    // 2 * 64 + 10 is 138 bytes, so the third page is filled up. The first byte behind the image
    // must read 0xFF, the erased state.
    EXPECT_EQ(written[flash.size()], 0xFF);
    const std::vector<uint8_t> eepromWritten = m_device.Eeprom();
    EXPECT_EQ(std::vector<uint8_t>(eepromWritten.begin(), eepromWritten.begin() + 5), eeprom);
    ASSERT_EQ(progress.calls.size(), 8u);  // 3 pages and 5 EEPROM bytes
    EXPECT_EQ(progress.calls.back(), std::make_pair(8u, 8u));

    // Writing the image does not end the connection: the device waits in its loader until
    // vtx_to_work.
    EXPECT_EQ(vtx_device_in_loader(line()), 1);
    ASSERT_EQ(vtx_to_work(line()), VTX_OK);
    EXPECT_FALSE(m_device.InProgrammingMode());
    EXPECT_EQ(vtx_device_in_loader(line()), 0);
    // The page and its size are valid; the refusal comes from the connection that vtx_to_work
    // ended.
    EXPECT_EQ(vtx_write_page(line(), 0, flash.data(), kPageSize), VTX_E_NOT_CONNECTED);
}

// Each value is the first one outside its limit: page 8 of 0 to 7, 63 bytes for a page of 64,
// EEPROM address 32 of 0 to 31, 513 bytes of flash and 33 of EEPROM.
TEST_F(CProgramming, writes_outside_the_geometry_are_refused_before_sending) {
    ASSERT_EQ(vtx_connect_direct(line(), nullptr), VTX_OK);
    const std::vector<uint8_t> page(kPageSize, 0);
    const std::vector<uint8_t> big(kPageSize * kPages + 1, 0);
    // The connection itself sent frames. Clearing the log here makes the final check about the
    // refused calls alone.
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
    // Page 1 is refused twice and the call below allows 2 retries, so the third attempt, the last
    // one allowed, has to succeed.
    m_device.RefusePage(1, 2);
    ASSERT_EQ(
        vtx_program_image(line(), flash.data(), flash.size(), nullptr, 0, 2, nullptr, nullptr),
        VTX_OK);
    const std::vector<uint8_t> written = m_device.Flash();
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + flash.size()), flash);

    // -1 refuses the page without end. One retry cannot help, and the device's refusal must come
    // through as the kind.
    m_device.RefusePage(2, -1);
    EXPECT_EQ(
        vtx_program_image(line(), flash.data(), flash.size(), nullptr, 0, 1, nullptr, nullptr),
        VTX_E_REFUSED);
}

TEST_F(CProgramming, progress_callback_stops_the_run_and_the_device_stays_in_its_loader) {
    ASSERT_EQ(vtx_connect_direct(line(), nullptr), VTX_OK);
    const std::vector<uint8_t> flash = Bytes(kPageSize * 4, 6);
    Progress progress;
    // Progress counts pages here, so the callback asks for the stop after the second of four
    // pages.
    progress.stopAt = 2;
    EXPECT_EQ(vtx_program_image(line(), flash.data(), flash.size(), nullptr, 0, 0, &Progress::Call,
                                &progress),
              VTX_E_STOPPED);
    EXPECT_EQ(progress.calls.size(), 2u);
    // Command 9 writes a flash page. Two were sent, which shows that the stop took effect before
    // the third and not at the end of the run.
    EXPECT_EQ(m_device.CommandCount(9), 2);
    EXPECT_EQ(vtx_device_in_loader(line()), 1);
    EXPECT_TRUE(m_device.InProgrammingMode());
    // The flash is half written: neither the close nor anything else sends it to work.
    EXPECT_EQ(vtx_to_work(line()), VTX_E_NOT_CONNECTED);
    m_line.reset();
    EXPECT_TRUE(m_device.InProgrammingMode());
    // Command 11 sends a device back to work. With half an image in its flash it must not get one,
    // not even from the close.
    EXPECT_EQ(m_device.CommandCount(11), 0);
}

// First the settings of a fresh line, then the limits: the purge switch takes 0 or 1 and the
// recovery wait 0 to 2000 ms.
TEST_F(CLine, exchange_safety_is_on_from_the_open_and_can_be_set) {
    int purge = -1;
    int32_t recovery = -1, timeout = -1;
    ASSERT_EQ(vtx_get_settings(line(), &purge, &recovery, &timeout), VTX_OK);
    EXPECT_EQ(purge, 1);
    EXPECT_EQ(recovery, 100);
    EXPECT_EQ(timeout, 500);
    const struct {
        int purge;
        int32_t recovery;
        int kind;
    } cases[] = {{0, 0, VTX_OK},
                 {1, 2000, VTX_OK},
                 {2, 100, VTX_E_INVALID_ARGUMENT},
                 {1, -1, VTX_E_INVALID_ARGUMENT},
                 {1, 2001, VTX_E_INVALID_ARGUMENT}};
    // The last row that is accepted sets 1 and 2000; the refused rows after it must change
    // nothing, which the settings read back below confirm.
    for (const auto& c : cases)
        EXPECT_EQ(vtx_set_exchange_safety(line(), c.purge, c.recovery), c.kind)
            << c.purge << " " << c.recovery;
    // A null pointer skips a value the caller does not want.
    ASSERT_EQ(vtx_get_settings(line(), &purge, &recovery, nullptr), VTX_OK);
    EXPECT_EQ(purge, 1);
    EXPECT_EQ(recovery, 2000);
    // The query time-out has its own limits; -1 and 60001 lie outside them.
    EXPECT_EQ(vtx_set_query_timeout(line(), -1), VTX_E_INVALID_ARGUMENT);
    EXPECT_EQ(vtx_set_query_timeout(line(), 60001), VTX_E_INVALID_ARGUMENT);
}

// A reply that comes late or twice must not answer the next request.
TEST_F(CLine, a_late_or_doubled_reply_never_answers_a_later_request) {
    devsim::Device device;
    device.address = 5;
    device.info = Bytes(40, 1);
    device.statePages = {{1, 'A', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0xFF}};
    m_sim.AddDevice(device);
    // The deadline is chosen against the delay below: the reply comes at 700 ms, after the 650 ms
    // deadline but before 750 ms, where the default recovery wait of 100 ms ends.
    ASSERT_EQ(vtx_set_query_timeout(line(), 650), VTX_OK);

    // 700 ms: 50 ms after the deadline, within the recovery wait.
    m_sim.AddFault(Fault(devsim::FaultKind::None, 3, 1, std::chrono::milliseconds(700)));
    uint8_t record[40] = {};
    EXPECT_EQ(vtx_get_info(line(), 5, record), VTX_E_NO_REPLY);
    // Nobody lives at 77. If the late reply of 5 were still waiting in the input, this query would
    // take it and succeed.
    EXPECT_EQ(vtx_get_info(line(), 77, record), VTX_E_NO_REPLY) << "no device at 77";

    // From here the next reply arrives twice. The state query uses the first copy, and the second
    // must be gone before the information query reads.
    m_sim.AddFault(Fault(devsim::FaultKind::Doubled, -1, 1));
    uint32_t count = 0;
    vtx_chip chips[4];
    EXPECT_EQ(vtx_get_state(line(), 5, chips, 4, &count), VTX_OK);
    // Makes sure the second copy has been sent in full, so that it really is in the way of the
    // next request.
    ASSERT_TRUE(m_sim.WaitUntilAnswered(std::chrono::milliseconds(2000)));
    uint32_t length = 0;
    EXPECT_EQ(vtx_get_info_length(line(), 5, record, &length), VTX_OK);
    EXPECT_EQ(length, 40u);
    // Comparing the content as well as the length shows that the record came from its own reply
    // and not from the leftover state.
    EXPECT_EQ(std::vector<uint8_t>(record, record + 40), Bytes(40, 1));
}

// Devices at 5 and 7; what the scan of 4..7 makes of 5 behind each fault, and that 7
// is always found. A late reply of 5 must not be taken for an answer of 6.
TEST_F(CLine, scan_confirms_answers_and_names_spoiled_doubled_and_late_ones) {
    // The salt is the address, so the two devices give different records.
    for (int address : {5, 7}) {
        devsim::Device device;
        device.address = static_cast<uint8_t>(address);
        device.info = Bytes(40, address);
        m_sim.AddDevice(device);
    }
    using Found = std::vector<std::pair<int, int>>;  // address, VTX_SCAN_*
    // found lists what the callback should be told, in scan order; cause is what it should be told
    // about address 5.
    const struct {
        devsim::FaultKind fault;
        std::chrono::milliseconds delay;
        Found found;
        int cause;
    } cases[] = {
        {devsim::FaultKind::None, {}, {{5, VTX_SCAN_CONFIRMED}, {7, VTX_SCAN_CONFIRMED}}, VTX_OK},
        {devsim::FaultKind::WrongChecksum,
         {},
         {{5, VTX_SCAN_SPOILED}, {7, VTX_SCAN_CONFIRMED}},
         VTX_E_BAD_CHECKSUM},
        {devsim::FaultKind::CutShort,
         {},
         {{5, VTX_SCAN_SPOILED}, {7, VTX_SCAN_CONFIRMED}},
         VTX_E_SHORT_REPLY},
        {devsim::FaultKind::Doubled, {}, {{5, VTX_SCAN_TWICE}, {7, VTX_SCAN_CONFIRMED}}, VTX_OK},
        // 100 ms after a deadline of 200: it lands in 6's wait.
        {devsim::FaultKind::None,
         std::chrono::milliseconds(300),
         {{6, VTX_SCAN_UNCONFIRMED}, {7, VTX_SCAN_CONFIRMED}},
         VTX_OK},
    };
    for (const auto& c : cases) {
        m_sim.ClearFaults();
        // Spoils up to three replies to command 3, the information query. The address set next
        // keeps device 7 out of it, so that 7 is found in each row.
        devsim::FaultRule rule = Fault(c.fault, 3, 3, c.delay);
        rule.address = 5;
        m_sim.AddFault(rule);
        struct Seen {
            Found found;
            int cause = VTX_OK;
        } seen;
        // Without captures the lambda converts to the C callback type, so its results travel
        // through the context. Returning 0 lets the scan go on.
        auto told = [](void* context, const vtx_scan_finding* finding) {
            auto* into = static_cast<Seen*>(context);
            into->found.emplace_back(finding->address, finding->answer);
            // In the late row address 5 is not reported at all, so cause keeps its initial VTX_OK,
            // which is what that row expects.
            if (finding->address == 5) into->cause = finding->cause;
            return 0;
        };
        int next = -1;
        EXPECT_EQ(vtx_scan(line(), 4, 7, 200, told, &seen, &next), VTX_OK);
        // next is the address after the last one done, 8 for a scan of 4 to 7.
        EXPECT_EQ(next, 8);
        EXPECT_EQ(seen.found, c.found);
        EXPECT_EQ(seen.cause, c.cause);
    }
    int32_t timeout = 0;
    ASSERT_EQ(vtx_get_settings(line(), nullptr, nullptr, &timeout), VTX_OK);
    EXPECT_EQ(timeout, 500) << "the scan's deadline is its own";
    // A caller's stop ends it after the address told; hostile ranges are refused.
    m_sim.ClearFaults();
    int next = -1;
    auto stop = [](void*, const vtx_scan_finding*) { return 1; };
    // Address 5 is the first one with an answer and so the first the callback hears of. It stops
    // there, and next is 6, the address at which a caller could continue.
    EXPECT_EQ(vtx_scan(line(), 0, 253, 100, stop, nullptr, &next), VTX_E_STOPPED);
    EXPECT_EQ(next, 6);
    // The ranges are reversed, below 0 and above 253, the last address a scan takes.
    for (const auto& range : {std::pair{5, 4}, std::pair{-1, 3}, std::pair{0, 254}})
        EXPECT_EQ(vtx_scan(line(), range.first, range.second, 0, nullptr, nullptr, nullptr),
                  VTX_E_INVALID_ARGUMENT);
    // The deadline passed to a scan has the same upper limit as the query time-out.
    EXPECT_EQ(vtx_scan(line(), 0, 3, 60001, nullptr, nullptr, nullptr), VTX_E_INVALID_ARGUMENT);
    EXPECT_EQ(vtx_scan(nullptr, 0, 3, 0, nullptr, nullptr, nullptr), VTX_E_INVALID_ARGUMENT);
}

// A job's outcome in words, as the tool says it; the hint follows the line's last
// exchange; the monitor sees every byte.
TEST_F(CLine, result_text_hint_and_monitor_say_what_happened) {
    // No device was added, so the direct entry finds nobody and the job fails on its first step.
    // That gives a real result to put into words.
    vtx_program_result result;
    const std::vector<uint8_t> flash = Bytes(10, 1);
    const int kind = vtx_program(line(), VTX_ENTRY_DIRECT, 0, flash.data(), flash.size(), nullptr,
                                 0, 0, 0, VTX_LEAVE_INTERRUPTED, 0, nullptr, nullptr, &result);
    EXPECT_NE(kind, VTX_OK);
    char text[512];
    // Like snprintf, the call returns the length of the whole text without the terminator, also
    // when the buffer is too small for it.
    const int length = vtx_result_text(&result, text, sizeof text);
    EXPECT_EQ(length, static_cast<int>(std::strlen(text)));
    EXPECT_NE(std::string(text).find("entering programming mode: "), std::string::npos) << text;
    char small[8];
    // Into 8 bytes go 7 characters and the terminator, while the returned length stays that of the
    // full text.
    EXPECT_EQ(vtx_result_text(&result, small, sizeof small), length);
    EXPECT_EQ(std::string(small), std::string(text, 7));
    // Without a result there is no text and so no length; -1 cannot be mistaken for one.
    EXPECT_EQ(vtx_result_text(nullptr, small, sizeof small), -1);

    // The braces zero the fields that are not set below, so the text depends on these three values
    // alone.
    vtx_program_result done{};
    done.step = VTX_STEP_DONE;
    done.pages_written = 3;
    done.eeprom_written = 1;
    // 45 is the length of the sentence on the next line. The counts also try both forms of the
    // noun: 3 pages, 1 byte.
    EXPECT_EQ(vtx_result_text(&done, text, sizeof text), 45);
    EXPECT_STREQ(text, "done: 3 flash pages and 1 EEPROM byte written");
    // Built by hand to reach the longest wording: the page, the retry, the share written, and the
    // state the device was left in with the way to finish it.
    vtx_program_result half{};
    half.error = VTX_E_REFUSED;
    half.step = VTX_STEP_FLASH;
    half.page = 1;
    half.retries = 1;
    half.left = VTX_LEFT_LOADER;
    half.pages_planned = 2;
    half.pages_written = 1;
    vtx_result_text(&half, text, sizeof text);
    EXPECT_STREQ(text,
                 "flash page 1: refused by the device (after 1 retry; 1 of 2 flash pages "
                 "written); the device waits in its loader with its flash half written: finish "
                 "it with a resume job");

    // The echo of a request read as a reply (local echo off) gets the echo hint.
    devsim::Device device;
    device.address = 5;
    device.info = Bytes(40, 5);
    m_sim.AddDevice(device);
    // The simulator now returns each request before its reply. The line was not told to expect an
    // echo, so it reads echo and reply as one answer that is too long.
    m_sim.SetEcho(true);
    uint8_t record[40];
    using Traced = std::vector<std::pair<int, uint8_t>>;
    Traced bytes;
    auto monitor = [](void* context, int sent, uint8_t value) {
        static_cast<Traced*>(context)->emplace_back(sent, value);
    };
    ASSERT_EQ(vtx_set_monitor(line(), monitor, &bytes), VTX_OK);
    EXPECT_EQ(vtx_get_info(line(), 5, record), VTX_E_REPLY_TOO_LONG);
    EXPECT_NE(std::string(vtx_hint(line(), VTX_E_REPLY_TOO_LONG)).find("turn local echo on"),
              std::string::npos);
    // The hint belongs to the kind asked about: for a missing reply, after this exchange, there is
    // nothing to suggest.
    EXPECT_STREQ(vtx_hint(line(), VTX_E_NO_REPLY), "");
    // The monitor writes into a local vector that is destroyed before the fixture closes the line,
    // so it has to be taken off first.
    ASSERT_EQ(vtx_set_monitor(line(), nullptr, nullptr), VTX_OK);
    const Traced request = {{1, 0x71}, {1, 3}, {1, 5}, {1, 3}, {1, 0x7C}};
    // The five request bytes and at least two received ones; the comparisons below index up to
    // byte 5.
    ASSERT_GE(bytes.size(), 7u);
    EXPECT_EQ(Traced(bytes.begin(), bytes.begin() + 5), request);
    EXPECT_EQ(bytes[5], std::make_pair(0, uint8_t{0x71})) << "the echo, as received";
}

// The device obeys, but its acknowledgement, the reply to command 4, arrives spoiled. The caller
// must learn that the address did change, or it would go on looking for the device at 5.
TEST_F(CLine, set_address_whose_acknowledgement_was_lost_says_the_device_moved) {
    devsim::Device device;
    device.address = 5;
    device.info = {0x55};
    m_sim.AddDevice(device);
    ASSERT_EQ(vtx_set_query_timeout(line(), 100), VTX_OK);
    m_sim.AddFault(Fault(devsim::FaultKind::WrongChecksum, 4, 1));
    EXPECT_EQ(vtx_set_address(line(), 5, 9), VTX_E_MOVED_ACK_LOST);
    EXPECT_STREQ(vtx_error_text(VTX_E_MOVED_ACK_LOST),
                 "the device took the new address; its acknowledgement was lost");
    uint8_t record[40] = {};
    // Confirms the kind by asking at the new address.
    EXPECT_EQ(vtx_get_info(line(), 9, record), VTX_OK);
}

TEST_F(CLine, cancel_from_another_thread_stops_a_call_within_one_exchange) {
    // Nobody answers at 5: set-address would try for 10 s.
    ASSERT_EQ(vtx_set_query_timeout(line(), 400), VTX_OK);
    // Measures the whole call, so that a cancel noticed only after the tries have run out would
    // show.
    const auto start = std::chrono::steady_clock::now();
    // 300 ms falls inside the first wait of 400 ms, so the cancel meets a call that is waiting for
    // a reply.
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        vtx_line_cancel(line());
    });
    EXPECT_EQ(vtx_set_address(line(), 5, 9), VTX_E_CANCELLED);
    // Joined before the test uses the line again, as the thread works on the same handle.
    canceller.join();
    const auto took = std::chrono::steady_clock::now() - start;
    // The bound is generous for a slow machine and still far below the 10 s the call would take on
    // its own.
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    // A call after the cancel runs normally.
    devsim::Device device;
    // The device is added only now and at another address, so it could not have answered the
    // cancelled call.
    device.address = 6;
    device.info = {1, 2};
    m_sim.AddDevice(device);
    uint8_t record[40] = {};
    // The cancel was used up by the call it stopped; if it stayed set, this query would end as
    // cancelled.
    EXPECT_EQ(vtx_get_info(line(), 6, record), VTX_OK);
}

// These calls work on a connection the caller made before. They must not open one themselves,
// which the empty log at the end shows.
TEST_F(CLine, to_work_and_writes_without_a_connection_send_nothing) {
    const uint8_t page[4] = {};
    m_sim.ClearLog();
    EXPECT_EQ(vtx_to_work(line()), VTX_E_NOT_CONNECTED);
    EXPECT_EQ(vtx_write_page(line(), 0, page, sizeof page), VTX_E_NOT_CONNECTED);
    EXPECT_EQ(vtx_program_image(line(), page, sizeof page, nullptr, 0, 0, nullptr, nullptr),
              VTX_E_NOT_CONNECTED);
    EXPECT_TRUE(m_sim.Frames().empty());
}

TEST_F(CProgramming, hostile_job_arguments_are_refused_before_the_line_is_used) {
    const uint8_t byte = 0;
    // The rows change one argument at a time from a job that would otherwise be accepted: an entry
    // outside the list, addresses outside 0 to 253, retries outside 0 to 1000, an unknown leave
    // value, an unknown flag, missing data and sizes beyond any device. The last product plus 1 is
    // 4294836226, which still fits 32 bits, so the size arrives unwrapped.
    const struct {
        int entry, address;
        const uint8_t* flash;
        size_t flashSize;
        int32_t retries;
        int leave, flags, kind;
    } cases[] = {
        {-1, 0, &byte, 1, 3, 0, 0, VTX_E_INVALID_ARGUMENT},
        {4, 0, &byte, 1, 3, 0, 0, VTX_E_INVALID_ARGUMENT},  // "connected" is not an entry here
        {VTX_ENTRY_ADDRESS, 254, &byte, 1, 3, 0, 0, VTX_E_INVALID_ARGUMENT},
        {VTX_ENTRY_ADDRESS, -1, &byte, 1, 3, 0, 0, VTX_E_INVALID_ARGUMENT},
        {VTX_ENTRY_DIRECT, 0, &byte, 1, -1, 0, 0, VTX_E_INVALID_ARGUMENT},
        {VTX_ENTRY_DIRECT, 0, &byte, 1, 1001, 0, 0, VTX_E_INVALID_ARGUMENT},
        {VTX_ENTRY_DIRECT, 0, &byte, 1, 3, 3, 0, VTX_E_INVALID_ARGUMENT},
        {VTX_ENTRY_DIRECT, 0, &byte, 1, 3, 0, 4, VTX_E_INVALID_ARGUMENT},
        {VTX_ENTRY_DIRECT, 0, nullptr, 1, 3, 0, 0, VTX_E_INVALID_ARGUMENT},
        {VTX_ENTRY_DIRECT, 0, &byte, SIZE_MAX, 3, 0, 0, VTX_E_IMAGE_TOO_LARGE},
        {VTX_ENTRY_DIRECT, 0, &byte, 65535u * 65535u + 1, 3, 0, 0, VTX_E_IMAGE_TOO_LARGE},
    };
    m_sim.ClearLog();
    for (const auto& c : cases) {
        // Left uninitialised on purpose of the check below: a refused job must fill in the result
        // as well, not only return its kind.
        vtx_program_result result;
        EXPECT_EQ(vtx_program(line(), c.entry, c.address, c.flash, c.flashSize, nullptr, 0, 0,
                              c.retries, c.leave, c.flags, nullptr, nullptr, &result),
                  c.kind)
            << c.entry << " " << c.address << " " << c.flashSize << " " << c.retries;
        EXPECT_EQ(result.error, c.kind);
    }
    // One check after the loop covers the rows together: no row may have touched the line, not
    // even to ask for the geometry.
    EXPECT_TRUE(m_sim.Frames().empty());
}

// Sizes near SIZE_MAX must not wrap into a fit (the old page arithmetic did).
TEST_F(CProgramming, program_image_refuses_sizes_that_would_wrap) {
    // Connected first, so that the sizes are judged against a known geometry rather than refused
    // for lack of a connection.
    ASSERT_EQ(vtx_connect_direct(line(), nullptr), VTX_OK);
    const uint8_t byte = 0;
    m_sim.ClearLog();
    // Rounding up to pages as (size + 63) / 64 would wrap for SIZE_MAX: the sum becomes 62 and the
    // result 0 pages, which fits any device. Only one byte stands behind the pointer, so a size
    // let through would also be read past its end.
    for (size_t size : {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 255, SIZE_MAX - kPageSize + 1}) {
        EXPECT_EQ(vtx_program_image(line(), &byte, size, nullptr, 0, 0, nullptr, nullptr),
                  VTX_E_IMAGE_TOO_LARGE)
            << size;
        EXPECT_EQ(vtx_program_image(line(), nullptr, 0, &byte, size, 0, nullptr, nullptr),
                  VTX_E_IMAGE_TOO_LARGE)
            << size;
    }
    // A valid size with 1001 retries: the limit on retries holds here as it does for vtx_program.
    EXPECT_EQ(vtx_program_image(line(), &byte, 1, nullptr, 0, 1001, nullptr, nullptr),
              VTX_E_INVALID_ARGUMENT);
    EXPECT_TRUE(m_sim.Frames().empty());
}

// vtx_program does the entry, the writes and the return to work in one call, and the result must
// agree with what the device holds afterwards.
TEST_F(CProgramming, a_whole_job_through_the_engine_reports_its_result) {
    // 135 bytes need three pages, the last one holding 7 bytes of the image.
    const std::vector<uint8_t> flash = Bytes(kPageSize * 2 + 7, 8);
    const std::vector<uint8_t> eeprom = Bytes(3, 2);
    Progress progress;
    vtx_program_result result;
    ASSERT_EQ(vtx_program(line(), VTX_ENTRY_ADDRESS, 5, flash.data(), flash.size(), eeprom.data(),
                          eeprom.size(), 0, 2, VTX_LEAVE_INTERRUPTED, 0, &Progress::Call, &progress,
                          &result),
              VTX_OK);
    EXPECT_EQ(result.error, VTX_OK);
    EXPECT_EQ(result.step, VTX_STEP_DONE);
    EXPECT_EQ(result.left, VTX_LEFT_WORK);
    EXPECT_EQ(result.pages_written, 3u);
    EXPECT_EQ(result.eeprom_written, 3u);
    EXPECT_EQ(result.page_size, kPageSize);
    EXPECT_EQ(result.info_length, 40u);
    // The job keeps the information record it read at entry, so the caller can see which device
    // was programmed.
    EXPECT_EQ(std::vector<uint8_t>(result.info, result.info + 40), Bytes(40, 9));
    ASSERT_FALSE(progress.calls.empty());
    // Here progress counts bytes, and whole pages at that: 3 * 64 for the flash and 3 for the
    // EEPROM give 195, not the 138 bytes passed in.
    EXPECT_EQ(progress.calls.back(), std::make_pair(3 * kPageSize + 3, 3 * kPageSize + 3));
    const std::vector<uint8_t> written = m_device.Flash();
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + flash.size()), flash);
    EXPECT_FALSE(m_device.InProgrammingMode());
}

// Gapped runs, as a HEX file gives them: only the pages they touch are written, each
// byte where its run puts it and the rest of a touched page erased; overlaps take the
// later run; hostile runs are refused before the line is used.
TEST_F(CProgramming, gapped_runs_land_byte_exact_and_untouched_pages_are_not_written) {
    // Different salts keep the two runs distinguishable, so a run placed at the other's address
    // would not compare equal.
    const std::vector<uint8_t> low = Bytes(10, 1), high = Bytes(kPageSize + 4, 2);
    const std::vector<uint8_t> patch = {0xAB}, eeprom = Bytes(2, 3);
    // The address is 131 and the run is 68 bytes long, so it covers 131 to 198: the end of page 2
    // (128 to 191) and the start of page 3.
    const uint32_t highAt = 2 * kPageSize + 3;  // across pages 2 and 3; page 1 untouched
    // The third run lies inside the first, which covers 4 to 13. It replaces the byte at address 5
    // because it comes later in the list.
    const vtx_run flash[] = {{4, low.data(), low.size()},
                             {highAt, high.data(), high.size()},
                             {5, patch.data(), patch.size()}};
    const vtx_run eepromRuns[] = {{7, eeprom.data(), eeprom.size()}};
    vtx_program_result result;
    ASSERT_EQ(vtx_program_runs(line(), VTX_ENTRY_ADDRESS, 5, flash, 3, eepromRuns, 1, 0,
                               VTX_LEAVE_INTERRUPTED, 0, nullptr, nullptr, &result),
              VTX_OK);
    // Pages 0, 2 and 3. The run across a page boundary costs two writes, and the gap none.
    EXPECT_EQ(result.pages_written, 3u);
    // Starts as four erased pages and then repeats the runs in their order, so page 1 and the gaps
    // are expected to read 0xFF.
    std::vector<uint8_t> expected(kPageSize * 4, 0xFF);
    std::copy(low.begin(), low.end(), expected.begin() + 4);
    expected[5] = 0xAB;
    std::copy(high.begin(), high.end(), expected.begin() + highAt);
    const std::vector<uint8_t> written = m_device.Flash();
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + expected.size()), expected);
    const std::vector<uint8_t> held = m_device.Eeprom();
    // The EEPROM run keeps its address too: its two bytes are at 7 and 8.
    EXPECT_EQ(std::vector<uint8_t>(held.begin() + 7, held.begin() + 9), eeprom);

    m_sim.ClearLog();
    // Three ways to be wrong: a run without data, a run that would pass the end of 32-bit
    // addresses, and one whose address 512 is the first behind this device's flash.
    const vtx_run nullData[] = {{0, nullptr, 3}};
    const vtx_run pastAll[] = {{UINT32_MAX, low.data(), low.size()}};
    const vtx_run pastDevice[] = {{kPageSize * kPages, low.data(), 1}};
    EXPECT_EQ(vtx_program_runs(line(), VTX_ENTRY_ADDRESS, 5, nullData, 1, nullptr, 0, 0, 0, 0,
                               nullptr, nullptr, nullptr),
              VTX_E_INVALID_ARGUMENT);
    EXPECT_EQ(vtx_program_runs(line(), VTX_ENTRY_ADDRESS, 5, nullptr, 1, nullptr, 0, 0, 0, 0,
                               nullptr, nullptr, nullptr),
              VTX_E_INVALID_ARGUMENT);
    EXPECT_EQ(vtx_program_runs(line(), VTX_ENTRY_ADDRESS, 5, pastAll, 1, nullptr, 0, 0, 0, 0,
                               nullptr, nullptr, nullptr),
              VTX_E_IMAGE_TOO_LARGE);
    // Checked before the last case, because whether address 512 fits is known only after the
    // device has told its geometry, and asking for that sends frames.
    EXPECT_TRUE(m_sim.Frames().empty());
    EXPECT_EQ(vtx_program_runs(line(), VTX_ENTRY_ADDRESS, 5, pastDevice, 1, nullptr, 0, 0, 0, 0,
                               nullptr, nullptr, &result),
              VTX_E_IMAGE_TOO_LARGE);
    // The job got as far as the geometry but wrote nothing.
    EXPECT_EQ(result.pages_written, 0u);
}

// A job stopped from another thread leaves the half-written device in its loader; the
// close sends nothing; a resume job finishes it.
TEST_F(CProgramming, a_job_cancelled_from_another_thread_is_left_in_the_loader_and_resumed) {
    // 512 bytes fill the device's 8 pages, which leaves several pages to go when the cancel
    // arrives and lets the final check compare the whole flash.
    const std::vector<uint8_t> flash = Bytes(kPageSize * kPages, 4);
    // Each write's status reply takes a while.
    m_sim.AddFault(Fault(devsim::FaultKind::None, 9, -1, std::chrono::milliseconds(60)));
    std::thread canceller([this] {
        // Waits until the second page has been sent instead of for a fixed time, so the cancel
        // falls in the middle of the flash whatever the machine's speed.
        while (m_device.CommandCount(9) < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        vtx_line_cancel(line());
    });
    vtx_program_result result;
    EXPECT_EQ(vtx_program(line(), VTX_ENTRY_DIRECT, 0, flash.data(), flash.size(), nullptr, 0, 0, 0,
                          VTX_LEAVE_INTERRUPTED, 0, nullptr, nullptr, &result),
              VTX_E_CANCELLED);
    canceller.join();
    EXPECT_EQ(result.step, VTX_STEP_FLASH);
    EXPECT_EQ(result.left, VTX_LEFT_LOADER);
    EXPECT_LT(result.pages_written, result.pages_planned);
    // The cancel comes during the second page or shortly after. The bound of 4 leaves room for the
    // 5 ms polling and is well short of the 8 pages planned.
    EXPECT_LE(m_device.CommandCount(9), 4);
    EXPECT_TRUE(m_device.InProgrammingMode());
    EXPECT_EQ(vtx_device_in_loader(line()), 1);

    // Takes the 60 ms delay off the write replies, which the following jobs do not need.
    m_sim.ClearFaults();
    // Any other job is refused while the device waits, and leaves it waiting.
    EXPECT_EQ(vtx_program(line(), VTX_ENTRY_ADDRESS, 5, flash.data(), flash.size(), nullptr, 0, 0,
                          0, VTX_LEAVE_INTERRUPTED, 0, nullptr, nullptr, &result),
              VTX_E_LOADER_OCCUPIED);
    EXPECT_TRUE(m_device.InProgrammingMode());
    EXPECT_EQ(m_device.CommandCount(11), 0);
    // left describes what this job did, which was nothing; the device still waits in its loader
    // from the job before.
    EXPECT_EQ(result.left, VTX_LEFT_UNTOUCHED);
    // A resume goes to the device that waits in its loader, so the address is given as 0. The
    // whole image is passed again.
    ASSERT_EQ(vtx_program(line(), VTX_ENTRY_RESUME, 0, flash.data(), flash.size(), nullptr, 0, 0, 0,
                          VTX_LEAVE_INTERRUPTED, 0, nullptr, nullptr, &result),
              VTX_OK);
    // Comparing all 512 bytes also covers the pages sent before the cancel.
    EXPECT_EQ(m_device.Flash(), flash);
    EXPECT_FALSE(m_device.InProgrammingMode());
}

// Each flag of vtx_program does its own thing: a dry run enters, checks and leaves
// without writing; erasing the rest writes every page.
TEST_F(CProgramming, the_job_flags_each_reach_the_engine) {
    // The image is 2 * 64 + 7 = 135 bytes, so 3 pages are planned. Erasing the rest raises that to
    // the device's 8. A dry run keeps the plan and writes 0.
    const struct {
        const char* what;
        int flags;
        uint32_t planned, written;
    } cases[] = {
        {"none", 0, 3, 3},
        {"erase the rest", VTX_ERASE_REST, kPages, kPages},
        {"dry run", VTX_DRY_RUN, 3, 0},
        {"dry run, erasing the rest", VTX_DRY_RUN | VTX_ERASE_REST, kPages, 0},
    };
    const std::vector<uint8_t> flash = Bytes(kPageSize * 2 + 7, 6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The device is shared by the rows and its counters keep growing, so each row compares
        // with the values from before its job.
        const int writesBefore = m_device.CommandCount(9);
        const int entriesBefore = m_device.CommandCount(7);
        vtx_program_result result;
        ASSERT_EQ(vtx_program(line(), VTX_ENTRY_ADDRESS, 5, flash.data(), flash.size(), nullptr, 0,
                              0, 0, VTX_LEAVE_INTERRUPTED, c.flags, nullptr, nullptr, &result),
                  VTX_OK);
        EXPECT_EQ(result.step, VTX_STEP_DONE);
        EXPECT_EQ(result.pages_planned, c.planned);
        EXPECT_EQ(result.pages_written, c.written);
        // Compares the result's own count with what the device received; a dry run that wrote
        // would show here even if it reported 0.
        EXPECT_EQ(m_device.CommandCount(9) - writesBefore, static_cast<int>(c.written));
        // Command 7 brings the device into its loader. One per row shows that a dry run goes
        // through a real entry as well.
        EXPECT_EQ(m_device.CommandCount(7) - entriesBefore, 1) << "the device was entered";
        EXPECT_FALSE(m_device.InProgrammingMode());
    }
}

// A cancel that stopped nothing (asked between calls, or as a job had nothing left to
// do) does not stop the next call on the line.
TEST_F(CProgramming, a_cancel_that_stopped_nothing_leaves_the_next_job_to_run) {
    const std::vector<uint8_t> flash = Bytes(kPageSize * 2, 5);
    // The line itself is passed as the progress context, which lets a callback without captures
    // cancel the job it is called from.
    const auto job = [&](vtx_progress_fn progress) {
        return vtx_program(line(), VTX_ENTRY_ADDRESS, 5, flash.data(), flash.size(), nullptr, 0, 0,
                           0, VTX_LEAVE_INTERRUPTED, 0, progress, line(), nullptr);
    };
    // Between calls.
    ASSERT_EQ(vtx_line_cancel(line()), VTX_OK);
    EXPECT_EQ(job(nullptr), VTX_OK);
    // At the job's last step, when every byte was written.
    const int first = job([](void* context, uint32_t done, uint32_t total) {
        // done equals total when the last page is written, so this cancel comes when only the
        // return to work is left.
        if (done == total) vtx_line_cancel(static_cast<vtx_line*>(context));
        return 0;
    });
    // Both outcomes are accepted, since the cancel may or may not be noticed in the steps that
    // remain. What counts is that the next job runs.
    EXPECT_TRUE(first == VTX_OK || first == VTX_E_CANCELLED) << vtx_error_text(first);
    const int writesBefore = m_device.CommandCount(9);
    EXPECT_EQ(job(nullptr), VTX_OK);
    // Both pages were written again, so the second job did its full work and did not end early on
    // the old cancel.
    EXPECT_EQ(m_device.CommandCount(9) - writesBefore, 2);
    EXPECT_FALSE(m_device.InProgrammingMode());
}

// Pages written on a connection that the caller did not end: the close leaves the
// half-written device in its loader, for a resume.
TEST_F(CProgramming, a_close_after_unfinished_page_writes_leaves_the_device_in_its_loader) {
    // The caller's own connection, as opposed to a job: the library does not know how many pages
    // are still to come.
    ASSERT_EQ(vtx_connect_address(line(), 5, nullptr), VTX_OK);
    const std::vector<uint8_t> page = Bytes(kPageSize, 2);
    ASSERT_EQ(vtx_write_page(line(), 0, page.data(), page.size()), VTX_OK);
    // Closes without vtx_to_work before it, as a caller does that gave up or ended early.
    m_line.reset();
    EXPECT_TRUE(m_device.InProgrammingMode());
    EXPECT_EQ(m_device.CommandCount(11), 0);
}

// The job's error names what came instead of the acknowledgement of command 7, as
// the tool does: nothing (a wrong address or hop), or a spoiled reply.
TEST_F(CProgramming, command_7_without_its_acknowledgement_names_what_came_instead) {
    // Both rows fail at the same step; they differ in what reaches the line in place of the
    // acknowledgement.
    struct Case {
        const char* what;
        devsim::FaultKind fault;
        int kind;
    };
    const Case cases[] = {
        {"no reply", devsim::FaultKind::Silent, VTX_E_NO_REPLY},
        {"a garbled reply", devsim::FaultKind::WrongChecksum, VTX_E_BAD_CHECKSUM},
    };
    const std::vector<uint8_t> flash = Bytes(kPageSize, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_sim.ClearFaults();
        // Limited to command 7, so the exchanges before it work as usual, and lasting, so that
        // trying again does not help.
        m_sim.AddFault(Fault(c.fault, 7, -1));
        vtx_program_result result;
        EXPECT_EQ(vtx_program(line(), VTX_ENTRY_ADDRESS, 5, flash.data(), flash.size(), nullptr, 0,
                              0, 0, VTX_LEAVE_INTERRUPTED, 0, nullptr, nullptr, &result),
                  c.kind);
        EXPECT_EQ(result.error, c.kind);
        // The step tells the caller how far the job came: it was still entering, which the absence
        // of command 9 on the device confirms.
        EXPECT_EQ(result.step, VTX_STEP_ENTRY);
        EXPECT_EQ(m_device.CommandCount(9), 0);
    }
}

#ifndef _WIN32
// Two devices at address 5 on one bus, the second answering its information query
// 700 ms late (after the listening window and its quiet time): the job is refused
// before any page, and both devices are back in work mode.
TEST(c_api_bus, a_second_device_answering_late_is_refused_before_any_page) {
    testsupport::PtyHub hub(2);
    std::vector<std::unique_ptr<devsim::ProgrammingDevice>> devices;
    for (size_t i = 0; i < 2; ++i) {
        // Both get the same address and geometry, so nothing but the number of answers gives the
        // second one away.
        devices.push_back(std::make_unique<devsim::ProgrammingDevice>(
            std::vector<uint8_t>{}, 5, devsim::ProgramInfoRecord(64, 8, 32)));
        // Each device answers through its own simulator on the shared bus, so one can be late
        // while the other is on time.
        hub.sim(i).SetRequestHook(devices[i]->Hook());
    }
    devsim::FaultRule late;
    late.command = 3;
    late.delay = std::chrono::milliseconds(700);
    // Only the second simulator is given the delay; the first answers at once and by itself looks
    // like a single device.
    hub.sim(1).AddFault(late);
    hub.StartAll();
    {
        // The inner scope closes the line before the devices are looked at, so whatever the close
        // does to them is included.
        LinePtr line = Open(hub.linePath());
        // An open that failed was recorded by Open but gave a null pointer; the job needs a real
        // line.
        ASSERT_NE(line, nullptr);
        const std::vector<uint8_t> flash = Bytes(64 * 8, 6);
        vtx_program_result result;
        EXPECT_EQ(vtx_program(line.get(), VTX_ENTRY_ADDRESS, 5, flash.data(), flash.size(), nullptr,
                              0, 0, 0, VTX_LEAVE_INTERRUPTED, 0, nullptr, nullptr, &result),
                  VTX_E_SEVERAL_DEVICES);
        EXPECT_EQ(result.pages_written, 0u);
    }
    for (size_t i = 0; i < 2; ++i) {
        // The delayed reply may still be on its way when the job returns, so the device's state is
        // read only after its simulator has finished.
        ASSERT_TRUE(hub.sim(i).WaitUntilAnswered(std::chrono::seconds(5)));
        EXPECT_EQ(devices[i]->CommandCount(9), 0) << i;
        // Command 7 went to address 5, which both have, so both could have entered their loader
        // and both must be out of it.
        EXPECT_FALSE(devices[i]->InProgrammingMode()) << i;
    }
}
#endif

// vtx_detach gives up the connection without command 11. Nothing was written here, so it is the
// detach, and not a half-written flash, that keeps the device in its loader.
TEST_F(CProgramming, detach_leaves_the_device_in_its_loader_past_the_close) {
    ASSERT_EQ(vtx_connect_direct(line(), nullptr), VTX_OK);
    ASSERT_EQ(vtx_detach(line()), VTX_OK);
    EXPECT_EQ(vtx_to_work(line()), VTX_E_NOT_CONNECTED);
    m_line.reset();
    EXPECT_TRUE(m_device.InProgrammingMode());
    EXPECT_EQ(m_device.CommandCount(11), 0);
}

// Programming and queries through two and three relays. Devices at the same address
// wait behind the paths a wrong relay path would take (one end of it alone, a part, the
// path turned round, none): a request that does not go through the whole path in line
// order reaches one of them, whose memory must stay untouched.
class CRelayed : public CProgramming, public ::testing::WithParamInterface<std::vector<uint8_t>> {};

// Runs a stopped job, a resume, queries and a manual connection through one path, then checks that
// the target received them and that the devices on wrong paths did not.
TEST_P(CRelayed, the_whole_path_reaches_the_device_behind_it_and_no_other) {
    const std::vector<uint8_t> path = GetParam();  // line order
    devsim::ProgrammingDevice& target = AddDevice(path, 5, 1);
    // State queries are answered by a plain simulated device at the end of the same path, since
    // the programming device leaves them unanswered. Its chip name shows which path was taken.
    devsim::Device targetState;
    targetState.hops = path;
    targetState.statePages = devsim::BuildStatePages({{"TARGET", 1, {}}});
    m_sim.AddDevice(targetState);
    // A set, because short paths give the same wrong path more than once. For {12, 9} the five
    // entries shrink to {12}, {9} and {9, 12}; for {12, 9, 7} they are five different ones.
    std::set<std::vector<uint8_t>> wrong = {{path.front()},
                                            {path.back()},
                                            {path.rbegin(), path.rend()},
                                            {path.begin() + 1, path.end()},
                                            {path.begin(), path.end() - 1}};
    std::vector<devsim::ProgrammingDevice*> decoys = {&m_device};  // the one on the line
    for (const std::vector<uint8_t>& hops : wrong) {
        // The address is kept for the checks at the end; devices stay where they are while further
        // ones are added.
        decoys.push_back(&AddDevice(hops, 5, 2));
        devsim::Device decoyState = targetState;
        decoyState.hops = hops;
        decoyState.statePages = devsim::BuildStatePages({{"DECOY", 2, {}}});
        m_sim.AddDevice(decoyState);
    }
    // For {12, 9} this adds 9 and then 12, the order vtx_relay_through expects.
    for (auto hop = path.rbegin(); hop != path.rend(); ++hop)  // added last: first on the line
        ASSERT_EQ(vtx_relay_through(line(), *hop), VTX_OK);

    // A job stopped after its first page leaves the device in its loader; a resume job
    // through the same path finishes it.
    const std::vector<uint8_t> flash = Bytes(kPageSize * 2 + 5, 3);
    Progress progress;
    // vtx_program counts bytes, so the 64 of the first page already reach this limit.
    progress.stopAt = 1;
    vtx_program_result result;
    ASSERT_EQ(vtx_program(line(), VTX_ENTRY_ADDRESS, 5, flash.data(), flash.size(), nullptr, 0, 0,
                          0, VTX_LEAVE_INTERRUPTED, 0, &Progress::Call, &progress, &result),
              VTX_E_STOPPED)
        << vtx_error_text(result.error);
    // The salt 1 record shows that the job entered the target and not one of the devices that
    // share address 5.
    EXPECT_EQ(std::vector<uint8_t>(result.info, result.info + 40), Bytes(40, 1));
    EXPECT_TRUE(target.InProgrammingMode());
    ASSERT_EQ(vtx_program(line(), VTX_ENTRY_RESUME, 0, flash.data(), flash.size(), nullptr, 0, 0, 0,
                          VTX_LEAVE_INTERRUPTED, 0, nullptr, nullptr, &result),
              VTX_OK)
        << vtx_error_text(result.error);
    std::vector<uint8_t> written = target.Flash();
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + flash.size()), flash);
    EXPECT_FALSE(target.InProgrammingMode());

    // The path stays for the calls after the jobs: queries, then a connection of the
    // caller's with its own writes.
    uint8_t record[40] = {};
    ASSERT_EQ(vtx_get_info(line(), 5, record), VTX_OK);
    EXPECT_EQ(std::vector<uint8_t>(record, record + 40), Bytes(40, 1));
    vtx_chip chips[2];
    uint32_t count = 0;
    ASSERT_EQ(vtx_get_state(line(), 5, chips, 2, &count), VTX_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(chips[0].name, "TARGET");

    // Another length and salt than the first image, so leftovers of the job could not pass for
    // this write.
    const std::vector<uint8_t> again = Bytes(kPageSize * 3, 4);
    ASSERT_EQ(vtx_connect_address(line(), 5, record), VTX_OK);
    EXPECT_EQ(std::vector<uint8_t>(record, record + 40), Bytes(40, 1));
    ASSERT_EQ(
        vtx_program_image(line(), again.data(), again.size(), nullptr, 0, 0, nullptr, nullptr),
        VTX_OK);
    ASSERT_EQ(vtx_to_work(line()), VTX_OK);
    written = target.Flash();
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + again.size()), again);
    EXPECT_FALSE(target.InProgrammingMode());
    // One entry by the first job and one by vtx_connect_address; the resume found the device in
    // its loader and needed none.
    EXPECT_EQ(target.CommandCount(7), 2);
    for (const devsim::ProgrammingDevice* decoy : decoys) {
        EXPECT_EQ(decoy->CommandCount(7), 0);
        // A decoy's flash must still be erased throughout. Together with the missing command 7
        // this rules out that a request took a shorter, reversed or partial path.
        EXPECT_EQ(decoy->Flash(), std::vector<uint8_t>(kPageSize * kPages, 0xFF));
    }
}

// The three-relay path matters because some wrong paths, such as its tail {9, 7} and its end {7},
// are the same path when there are only two.
INSTANTIATE_TEST_SUITE_P(hops, CRelayed,
                         ::testing::Values(std::vector<uint8_t>{12, 9},
                                           std::vector<uint8_t>{12, 9, 7}));

// Each kind the C interface returns, produced through it once: the cause, the kind, and
// the phrase vtx_error_text gives for it (the library's one list, or the interface's
// own for 3xx). Not produced, because nothing reaches them through this interface:
// VTX_E_PORT_BAUD (a pseudo-terminal takes every rate; the tty stand-in exists only in
// the static test build), VTX_E_NO_PORT (a line exists only with its port open),
// VTX_E_NOT_ACKNOWLEDGED (a job names what came instead of the acknowledgement:
// command_7_without_its_acknowledgement_names_what_came_instead),
// VTX_E_WRONG_DEVICE (vtx_program has no information check), VTX_E_NO_MEMORY and
// VTX_E_INTERNAL. VTX_E_MOVED_ACK_LOST takes set-address's 10 s of tries:
// set_address_whose_acknowledgement_was_lost_says_the_device_moved produces it.
class CKind;
// One row per kind: how to cause it, and what the interface must then return and say.
struct KindCase {
    const char* cause;
    int kind;
    const char* phrase;
    // Performs the cause on a fresh fixture and returns the kind. It takes a CKind, which is why
    // that class is declared ahead of this one.
    std::function<int(CKind&)> provoke;
    bool nothingSent = false;  // the simulator's line saw no frame
    // Set for a cause that rests on file permissions, which do not hold root back; the test skips
    // such a row when run as root.
    bool refusedToNonRootOnly = false;
};

// GoogleTest finds this by the argument's type and prints the cause for a failed row, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const KindCase& c, std::ostream* out) { *out << c.cause; }

// The causes are lambdas outside the class, so the protected members they need are made public
// here. The helpers below return a kind directly, so that most rows fit in one expression.
class CKind : public CProgramming, public ::testing::WithParamInterface<KindCase> {
public:
    using CLine::line;
    using CLine::m_pty;
    using CLine::m_sim;
    using CProgramming::AddDevice;
    using CProgramming::kEeprom;
    using CProgramming::kPages;
    using CProgramming::kPageSize;
    using CProgramming::m_device;

    // An address-entry job of two flash pages on device 5.
    int Job(int retries = 0, int leave = VTX_LEAVE_INTERRUPTED, vtx_progress_fn progress = nullptr,
            void* context = nullptr, int entry = VTX_ENTRY_ADDRESS, size_t size = 2 * kPageSize) {
        // Stays alive until the call returns, so the pointer handed to the library remains valid
        // during the job.
        const std::vector<uint8_t> flash = Bytes(size, 7);
        return vtx_program(line(), entry, 5, flash.data(), flash.size(), nullptr, 0, 0, retries,
                           leave, 0, progress, context, nullptr);
    }
    // Puts a fault on the replies to one command and runs the given step. The step is a plain
    // function pointer, so it can be a static helper or a lambda without captures.
    int WithFault(devsim::FaultKind kind, int command, int times, int (*then)(CKind&)) {
        m_sim.AddFault(Fault(kind, command, times));
        return then(*this);
    }
    // Static so that its address can be given to WithFault. The shorter time-out saves waiting in
    // the rows where no proper reply comes.
    static int Info(CKind& t) {
        vtx_set_query_timeout(t.line(), 150);
        uint8_t record[40];
        return vtx_get_info(t.line(), 5, record);
    }
    static int AddressJob(CKind& t) { return t.Job(); }
    // A device at 6 answering state queries with pages.
    int State(std::vector<std::vector<uint8_t>> pages, uint32_t capacity) {
        devsim::Device device;
        device.address = 6;
        device.info = {0x66};
        device.statePages = std::move(pages);
        m_sim.AddDevice(device);
        // Holds two chips, so a row may not pass a larger capacity. A smaller one is how the lack
        // of room is produced.
        vtx_chip chips[2];
        uint32_t count = 0;
        return vtx_get_state(line(), 6, chips, capacity, &count);
    }
};

// The counterpart of Open for opens that must fail. If one succeeds, the failure is recorded and
// the line is closed again on return.
int OpenKind(const std::string& path) {
    int error = -1;
    LinePtr line(vtx_line_open(path.c_str(), &error));
    EXPECT_EQ(line, nullptr) << path;
    return error;
}

// Builds the table at run time because its phrases come from the library's Describe; the rows for
// the interface's own kinds spell theirs out.
std::vector<KindCase> KindCases() {
    using devsim::FaultKind;
    using vtx::Describe;
    using vtx::JobError;
    using vtx::LinkError;
    using vtx::PortError;
    // Captured by value in the lambda that uses it, which runs long after this function has
    // returned.
    const std::vector<uint8_t> manyHops(130, 9);  // 2 * 130 + 3 bytes: no frame holds it
    return {
        {"a path where nothing is", VTX_E_PORT_NOT_FOUND, Describe(PortError::NotFound),
         [](CKind&) {
#ifdef _WIN32
             return OpenKind("COM199");
#else
             return OpenKind("/nonexistent/tty-for-c-api");
#endif
         },
         true},
#ifndef _WIN32
        // Wine shares a COM port with a second handle where Windows would refuse it.
        {"a second open of a line already open", VTX_E_PORT_BUSY, Describe(PortError::Busy),
         [](CKind& t) { return OpenKind(t.m_pty.slavePath()); }, true},
        {"a pseudo-terminal with mode 000 (root is not refused: skipped as root)",
         VTX_E_PORT_PERMISSION, Describe(PortError::PermissionDenied),
         [](CKind&) {
             // A terminal of its own, so the changed mode does not affect the fixture's, which is
             // already open. It lives until the open has been tried.
             testsupport::PtyPair pty;
             EXPECT_EQ(chmod(pty.slavePath().c_str(), 0), 0);
             return OpenKind(pty.slavePath());
         },
         true, true},
        {"/dev/null", VTX_E_PORT_NOT_SERIAL, Describe(PortError::NotSerial),
         [](CKind&) { return OpenKind("/dev/null"); }, true},
        {"a pseudo-terminal never unlocked (its open fails with EIO)", VTX_E_PORT_IO,
         Describe(PortError::Io),
         [](CKind&) {
             // unlockpt is left out, and without it Linux refuses to open the slave end with EIO.
             const int master = posix_openpt(O_RDWR | O_NOCTTY);
             EXPECT_GE(master, 0);
             EXPECT_EQ(grantpt(master), 0);
             // ptsname returns a static buffer; it is copied into the string parameter at once,
             // before a later call could overwrite it.
             const int kind = OpenKind(ptsname(master));
             // Closed only after the open was tried, because the slave's name goes away with its
             // master.
             close(master);
             return kind;
         },
         true},
        {"driver direction control on a pseudo-terminal", VTX_E_PORT_RS485_REFUSED,
         Describe(PortError::Rs485Refused),
         [](CKind& t) { return vtx_set_rs485(t.line(), VTX_RS485_DRIVER, 1, 0, 0); }, true},
#endif

        {"set-address through 130 relays: refused at once, not tried for 10 s",
         VTX_E_REQUEST_TOO_LONG, Describe(LinkError::RequestTooLong),
         [manyHops](CKind& t) {
             for (uint8_t hop : manyHops) vtx_relay_through(t.line(), hop);
             // The kind alone would not show how it came about. The time does: a request that can
             // never fit must not be repeated for the full 10 s.
             const auto start = std::chrono::steady_clock::now();
             const int kind = vtx_set_address(t.line(), 5, 9);
             EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
             return kind;
         },
         true},
#ifndef _WIN32
        {"a line whose output is stopped (tcflow TCOOFF)", VTX_E_WRITE_FAILED,
         Describe(LinkError::WriteFailed),
         [](CKind&) {
             testsupport::PtyPair pty;
             // A second handle on the same terminal. Stopping output acts on the terminal, not on
             // a handle, so it also blocks what the library writes.
             const int slave = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
             EXPECT_GE(slave, 0);
             LinePtr line = Open(pty.slavePath());
             EXPECT_EQ(tcflow(slave, TCOOFF), 0);
             uint8_t record[40];
             const int kind = line ? vtx_get_info(line.get(), 5, record) : -1;
             // Lets output run again before the line is closed at the end of the scope, since
             // closing a terminal can wait for bytes that were not sent.
             tcflow(slave, TCOON);
             close(slave);
             return kind;
         }},
#endif
        {"no device at the address", VTX_E_NO_REPLY, Describe(LinkError::NoReply),
         [](CKind& t) {
             vtx_set_query_timeout(t.line(), 150);
             uint8_t record[40];
             return vtx_get_info(t.line(), 77, record);
         }},
        {"devsim cut", VTX_E_SHORT_REPLY, Describe(LinkError::ShortReply),
         [](CKind& t) { return t.WithFault(FaultKind::CutShort, 3, 1, &CKind::Info); }},
        {"devsim checksum", VTX_E_BAD_CHECKSUM, Describe(LinkError::BadChecksum),
         [](CKind& t) { return t.WithFault(FaultKind::WrongChecksum, 3, 1, &CKind::Info); }},
        {"devsim oversized", VTX_E_REPLY_TOO_LONG, Describe(LinkError::ReplyTooLong),
         [](CKind& t) { return t.WithFault(FaultKind::Oversized, 3, 1, &CKind::Info); }},
        {"a flash page refused every time", VTX_E_REFUSED, Describe(LinkError::Refused),
         [](CKind& t) {
             // The refusal lasts, so the one retry given to the job is used up as well and the
             // device's answer becomes the job's.
             t.m_device.RefusePage(0, -1);
             return t.Job(1);
         }},
        {"an EEPROM address past the device's EEPROM: refused before sending", VTX_E_OUT_OF_RANGE,
         Describe(LinkError::BadArgument),
         [](CKind& t) {
             EXPECT_EQ(vtx_connect_direct(t.line(), nullptr), VTX_OK);
             // The connection needed frames, so the row cannot use nothingSent. It clears the log
             // and checks for itself that the write sent none.
             t.m_sim.ClearLog();
             const int kind = vtx_write_eeprom(t.line(), CKind::kEeprom, 1);
             EXPECT_TRUE(t.m_sim.Frames().empty());
             return kind;
         }},
        {"vtx_line_cancel from the progress callback", VTX_E_CANCELLED,
         Describe(LinkError::Cancelled),
         [](CKind& t) {
             return t.Job(
                 0, VTX_LEAVE_INTERRUPTED,
                 [](void* line, uint32_t, uint32_t) {
                     // The context is the line given as the last argument of Job.
                     vtx_line_cancel(static_cast<vtx_line*>(line));
                     return 0;  // goes on: the cancel, not the callback, stops the job
                 },
                 t.line());
         }},
#ifndef _WIN32
        {"a DTR pulse on a pseudo-terminal, which has no DTR", VTX_E_DTR_FAILED,
         Describe(LinkError::DtrFailed),
         [](CKind& t) { return vtx_connect_dtr(t.line(), nullptr); }},
#endif
        {"an echo garbled by the simulator", VTX_E_COLLISION, Describe(LinkError::Collision),
         [](CKind& t) {
             // Two settings work together: the simulator returns an altered echo, and the line is
             // told to expect one. Without the second the echo would be taken for part of the
             // reply.
             t.m_sim.Stop();
             t.m_sim.SetEcho(true, 1);
             t.m_sim.Start();
             vtx_set_local_echo(t.line(), 1);
             return CKind::Info(t);
         }},
        {"local echo on, a line that gives nothing back", VTX_E_NO_ECHO,
         Describe(LinkError::NoEcho),
         [](CKind& t) {
             // The opposite case: an echo is expected but this simulator sends none. Address 77
             // has no device, so no reply can be mistaken for it either.
             vtx_set_local_echo(t.line(), 1);
             vtx_set_query_timeout(t.line(), 150);
             uint8_t record[40];
             return vtx_get_info(t.line(), 77, record);
         }},

        {"a query time-out below 0", VTX_E_INVALID_ARGUMENT, "invalid argument",
         [](CKind& t) { return vtx_set_query_timeout(t.line(), -1); }, true},
        {"the progress callback returns non-zero", VTX_E_STOPPED, "stopped by the caller",
         [](CKind& t) {
             // Waits for done to pass 0, so the stop comes after something was written.
             return t.Job(0, VTX_LEAVE_INTERRUPTED,
                          [](void*, uint32_t done, uint32_t) { return done > 0 ? 1 : 0; });
         }},
        {"to work without a connection", VTX_E_NOT_CONNECTED, Describe(JobError::NotConnected),
         [](CKind& t) { return vtx_to_work(t.line()); }, true},
        {"a flash image one byte larger than the device's", VTX_E_IMAGE_TOO_LARGE,
         Describe(JobError::ImageTooLarge),
         [](CKind& t) {
             // 64 * 8 + 1 = 513 bytes. The job can judge this only against the geometry the device
             // reports.
             return t.Job(0, VTX_LEAVE_INTERRUPTED, nullptr, nullptr, VTX_ENTRY_ADDRESS,
                          CKind::kPageSize * CKind::kPages + 1);
         }},
        {"state that lists chip A and gives ports of chip 4", VTX_E_BAD_STATE,
         "state names a chip it did not list",
         [](CKind& t) {
             // The same pages as in the test of an unlisted chip above; here the phrase is checked
             // along with the kind. The capacity of 2 leaves room for chip A.
             std::vector<uint8_t> page0 = {2, 0, 'A'};
             page0.resize(2 + 15, 0);
             page0.push_back(1);
             page0.push_back(0xFF);
             return t.State({page0, {4, 1, 2, 0xFF}}, 2);
         }},
        {"two chips, room for one", VTX_E_NO_ROOM, "more chips than the array holds",
         [](CKind& t) {
             return t.State(devsim::BuildStatePages({{"A", 0, {}}, {"B", 0, {}}}), 1);
         }},
        {"the information reply doubled, as from two devices", VTX_E_SEVERAL_DEVICES,
         Describe(JobError::SeveralDevices),
         [](CKind& t) { return t.WithFault(FaultKind::Doubled, 3, 1, &CKind::AddressJob); }},
        {"a device already in its loader", VTX_E_LOADER_OCCUPIED,
         Describe(JobError::LoaderOccupied),
         [](CKind& t) {
             // Put into its loader behind the library's back, as if an earlier run had left it
             // there; the job has to notice before it enters.
             t.m_device.EnterProgrammingMode();
             return t.Job();
         }},
        {"command 8 unanswered", VTX_E_NO_PROGRAM_INFO, Describe(JobError::NoProgramInfo),
         [](CKind& t) { return t.WithFault(FaultKind::Silent, 8, -1, &CKind::AddressJob); }},
        {"a page refused once, and the geometry read again differs", VTX_E_GEOMETRY_CHANGED,
         Describe(JobError::GeometryChanged),
         [](CKind& t) {
             // A single refusal with one retry would normally succeed. It is the geometry that
             // stops this job.
             t.m_device.RefusePage(0, 1);
             return t.Job(
                 1, VTX_LEAVE_INTERRUPTED,
                 [](void* fixture, uint32_t, uint32_t) {
                     // Doubles the page count from 8 to 16 while the job runs, so the record read
                     // after the refusal differs from the first. The context was given as a CKind
                     // pointer and must be cast back to exactly that type.
                     static_cast<CKind*>(fixture)->m_device.SetRecord(
                         {CKind::kPageSize, 0, 2 * CKind::kPages, 0, CKind::kEeprom, 0, 0, 0});
                     return 0;
                 },
                 &t);
         }},
        {"100 relays: the information fits a frame, a page does not", VTX_E_PAGE_TOO_LONG,
         Describe(JobError::PageTooLong),
         [](CKind& t) {
             // The path alone costs 2 * 100 + 3 = 203 bytes. An information query still fits, but
             // 64 more for a page make 267, above the 263 that no frame holds.
             const std::vector<uint8_t> hops(100, 9);
             // A real device at the end of the path, so the job gets through its queries and fails
             // at the page and not for want of a reply.
             devsim::ProgrammingDevice& far = t.AddDevice(hops, 5, 1);
             for (uint8_t hop : hops) vtx_relay_through(t.line(), hop);
             const int kind = t.Job();
             EXPECT_EQ(far.CommandCount(9), 0) << "nothing written";
             return kind;
         }},
        {"resume with no device in its loader", VTX_E_NO_LOADER, Describe(JobError::NoLoader),
         [](CKind& t) {
             // The device is at work, and a resume does not enter it; it looks for one that
             // already waits.
             return t.Job(0, VTX_LEAVE_INTERRUPTED, nullptr, nullptr, VTX_ENTRY_RESUME);
         }},
        {"direct entry with a relay path", VTX_E_BAD_JOB, Describe(JobError::BadJob),
         [](CKind& t) {
             // Direct entry takes no address and so cannot go through relays. The contradiction is
             // seen in the job itself, before anything is sent.
             vtx_relay_through(t.line(), 9);
             return t.Job(0, VTX_LEAVE_INTERRUPTED, nullptr, nullptr, VTX_ENTRY_DIRECT);
         },
         true},
        {"command 11 unanswered, the device to be left in work", VTX_E_NOT_LEFT,
         Describe(JobError::NotLeft),
         [](CKind& t) {
             // Command 11 is the way back to work. Its reply is suppressed without end, so the job
             // cannot confirm that the device left its loader as asked.
             return t.WithFault(FaultKind::Silent, 11, -1,
                                [](CKind& f) { return f.Job(0, VTX_LEAVE_WORK); });
         }},
    };
}

TEST_P(CKind, is_produced_through_the_interface_and_named_by_the_library) {
    const KindCase& c = GetParam();
#ifndef _WIN32
    // Checked before the cause is run, since as root the open would succeed and be recorded as a
    // failure.
    if (c.refusedToNonRootOnly && geteuid() == 0)
        GTEST_SKIP() << c.cause << ": root opens any device whatever its mode";
#endif
    // Starts the log afresh, so the check at the end covers just the frames the cause sends.
    m_sim.ClearLog();
    EXPECT_EQ(c.provoke(*this), c.kind) << c.cause;
    // Looks the phrase up by the expected kind, so the wording is checked even if the cause
    // returned something else.
    EXPECT_STREQ(vtx_error_text(c.kind), c.phrase);
    if (c.nothingSent) {
        // Looks at the fixture's own simulator. Rows that open another path still show that they
        // left this line alone.
        EXPECT_TRUE(m_sim.Frames().empty()) << c.cause;
    }
}

INSTANTIATE_TEST_SUITE_P(kinds, CKind, ::testing::ValuesIn(KindCases()),
                         [](const ::testing::TestParamInfo<KindCase>& row) {
                             // Names each instance by its token, as in a filter for noReply.
                             // GoogleTest requires these names to be unique, so a kind can have
                             // only one row in the table.
                             return std::string(vtx_error_token(row.param.kind));
                         });

}  // namespace
