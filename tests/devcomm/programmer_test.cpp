// The programming engine (vtx::Programmer) against simulated devices on a bus of
// pseudo-terminals: the entry checks that keep the wrong device from being written,
// retries after spoiled replies, the stop from another thread, the leaving policy and
// whole jobs; the exchange layer's drain, purge and error record beneath them; and a
// line that stops taking bytes, on an in-memory port.
#include <gtest/gtest.h>
#include <vtx/programmer.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device_sim.h"
#include "elapsed.h"
#include "pgm_probe.h"
#include "platform/port_device.h"
#include "platform/sleep.h"
#include "programming_mode.h"
#include "pty_hub.h"

namespace {

using devsim::FaultKind;
using devsim::FaultRule;
using devsim::ProgramInfoRecord;
using devsim::ProgrammingDevice;
using vtx::DeviceState;
using vtx::EntryKind;
using vtx::JobError;
using vtx::LeavePolicy;
using vtx::LinkError;
using vtx::MemoryImage;
using vtx::ProgramPolicy;
using vtx::ProgramResult;
using vtx::ProgramStep;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr unsigned kPageSize = 64, kPages = 8, kEepromSize = 32;

using testsupport::MsSince;

std::vector<uint8_t> RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// The whole flash as one run.
MemoryImage FullFlash(unsigned seed = 1) { return {{0, RandomBytes(kPageSize * kPages, seed)}}; }

// What a device's memory holds after `image` was written over an erased one.
std::vector<uint8_t> Expected(const MemoryImage& image, size_t size) {
    std::vector<uint8_t> memory(size, 0xFF);
    for (const vtx::MemoryRun& run : image)
        std::copy(run.bytes.begin(), run.bytes.end(), memory.begin() + run.address);
    return memory;
}

// Devices of a multi-drop bus, each its own simulator behind the hub; the engine's
// line opens the bus. Waits of the link (the second after command 7) are skipped.
class Bus : public ::testing::Test {
protected:
    Bus() {
        platform::SetSleepHookForTest([](unsigned) {});
    }
    ~Bus() override {
        line.reset();
        hub.reset();
        platform::SetSleepHookForTest({});
    }

    // One device per address, all in work mode and reached through `hops`.
    void Plug(const std::vector<uint8_t>& addresses, const std::vector<uint8_t>& hops = {},
              const std::vector<uint8_t>& record = ProgramInfoRecord(kPageSize, kPages,
                                                                     kEepromSize)) {
        hub = std::make_unique<testsupport::PtyHub>(addresses.size());
        for (size_t i = 0; i < addresses.size(); ++i) {
            devices.push_back(std::make_unique<ProgrammingDevice>(hops, addresses[i], record));
            hub->sim(i).SetRequestHook(devices[i]->Hook());
        }
        hub->StartAll();
        line = std::make_unique<Line>(hub->linePath());
        ASSERT_TRUE(line->PortOk());
    }

    ProgramResult Run(EntryKind kind, int address, const MemoryImage* flash,
                      const MemoryImage* eeprom = nullptr, ProgramPolicy policy = {}) {
        return programmer().Run({kind, address}, flash, eeprom, policy);
    }
    vtx::Programmer& programmer() {
        if (!engine) engine = std::make_unique<vtx::Programmer>(*line);
        return *engine;
    }

    // The commands of every request the devices heard, in order (all hear the same).
    std::vector<int> Heard(size_t device = 0) {
        std::vector<int> commands;
        for (const devsim::LoggedFrame& frame : hub->sim(device).Frames())
            for (const pgmtest::SentFrame& sent : pgmtest::ParseFrames(frame.bytes))
                commands.push_back(sent.command);
        return commands;
    }
    bool AnyHeard(int command) {
        for (size_t i = 0; i < hub->size(); ++i) {
            const std::vector<int> heard = Heard(i);
            if (std::find(heard.begin(), heard.end(), command) != heard.end()) return true;
        }
        return false;
    }

    std::vector<std::unique_ptr<ProgrammingDevice>> devices;  // outlive the simulators
    std::unique_ptr<testsupport::PtyHub> hub;
    // Final, so that it is deleted as what it is (CPgmComm's destructor is not virtual).
    class Line final : public CPgmComm {
    public:
        using CPgmComm::CPgmComm;
    };
    std::unique_ptr<Line> line;
    std::unique_ptr<vtx::Programmer> engine;
};

// A device left in its loader would take the pages meant for the addressed one.
TEST_F(Bus, a_device_waiting_in_its_loader_refuses_the_job) {
    Plug({5, 9});
    devices[0]->EnterProgrammingMode();
    const MemoryImage flash = FullFlash();
    const ProgramResult result = Run(EntryKind::Address, 9, &flash);
    EXPECT_EQ(result.error, JobError::LoaderOccupied) << vtx::Token(result.error);
    EXPECT_EQ(result.step, ProgramStep::Entry);
    EXPECT_FALSE(AnyHeard(7));
    EXPECT_FALSE(AnyHeard(9));
    EXPECT_EQ(result.left, DeviceState::Untouched);
    EXPECT_TRUE(devices[0]->InProgrammingMode()) << "the waiting device is left alone";
    EXPECT_FALSE(devices[1]->InProgrammingMode());
}

// A second answer to the information query, at once or late within the query
// time-out, overlapping or whole, refuses the job before command 7.
TEST_F(Bus, a_second_answer_to_the_information_query_refuses_the_job) {
    struct Case {
        const char* what;
        std::vector<uint8_t> addresses;
        EntryKind kind;
        int delayMs;  // of the second device's answer
    };
    const Case cases[] = {
        {"two devices at address 5", {5, 5}, EntryKind::Address, 0},
        {"two devices at address 5, one 300 ms late", {5, 5}, EntryKind::Address, 300},
        {"two devices at 255", {5, 6}, EntryKind::Direct, 0},
        {"a second device at 255 200 ms late", {5, 6}, EntryKind::Direct, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.reset();
        line.reset();
        hub.reset();
        devices.clear();
        Plug(c.addresses);
        devices[1]->SetInfo({'O', 'T', 'H', 'E', 'R'});
        if (c.delayMs > 0) {
            FaultRule late;
            late.command = 3;
            late.delay = milliseconds(c.delayMs);
            hub->sim(1).AddFault(late);
        }
        int checked = 0;
        programmer().SetInfoCheck([&](const std::vector<uint8_t>&) {
            ++checked;
            return std::string();
        });
        const MemoryImage flash = FullFlash();
        const ProgramResult result = Run(c.kind, 5, &flash);
        EXPECT_EQ(result.error, JobError::SeveralDevices) << vtx::Token(result.error);
        EXPECT_EQ(checked, 0) << "the check saw a record that was not the only one";
        EXPECT_FALSE(AnyHeard(7));
        EXPECT_FALSE(AnyHeard(9));
        EXPECT_FALSE(devices[0]->InProgrammingMode());
        EXPECT_FALSE(devices[1]->InProgrammingMode());
    }
}

// A second device at the same address whose answer to the information query comes
// after the listening window: in the recovery wait that follows it, or during the
// second after command 7 (which it then acknowledges too). No page is written, and
// both devices are sent back to work.
TEST_F(Bus, a_second_device_answering_late_is_heard_before_any_page) {
    platform::SetSleepHookForTest({});  // the second after command 7 is listened through
    for (int delayMs : {505, 700, 1200}) {
        SCOPED_TRACE(delayMs);
        engine.reset();
        line.reset();
        hub.reset();
        devices.clear();
        Plug({5, 5});
        devices[1]->SetInfo({'O', 'T', 'H', 'E', 'R'});
        FaultRule late;
        late.command = 3;
        late.delay = milliseconds(delayMs);
        hub->sim(1).AddFault(late);
        const MemoryImage flash = FullFlash();
        const ProgramResult result = Run(EntryKind::Address, 5, &flash);
        EXPECT_EQ(result.error, JobError::SeveralDevices) << vtx::Token(result.error);
        EXPECT_EQ(result.step, ProgramStep::Entry);
        EXPECT_FALSE(AnyHeard(9));
        for (size_t i = 0; i < 2; ++i)
            ASSERT_TRUE(hub->sim(i).WaitUntilAnswered(std::chrono::seconds(5)));
        EXPECT_FALSE(devices[0]->InProgrammingMode());
        EXPECT_FALSE(devices[1]->InProgrammingMode());
        EXPECT_NE(result.left, DeviceState::Loader);
    }
}

// An answer doubled later in the job, as two devices taking the same requests give:
// the job stops as severalDevices, before the first page when the entry was doubled.
TEST_F(Bus, a_doubled_answer_after_the_information_query_stops_the_job) {
    platform::SetSleepHookForTest({});
    struct Case {
        const char* what;
        int command;
        int times;
        bool pagesWritten;  // some pages may have gone before the second answer was heard
    };
    const Case cases[] = {
        {"the acknowledgement of command 7", 7, 1, false},
        {"the program information", 8, -1, false},
        {"every page status", 9, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.reset();
        line.reset();
        hub.reset();
        devices.clear();
        Plug({5});
        FaultRule doubled;
        doubled.kind = FaultKind::Doubled;
        doubled.command = c.command;
        doubled.times = c.times;
        hub->sim(0).AddFault(doubled);
        const MemoryImage flash = FullFlash();
        const ProgramResult result = Run(EntryKind::Address, 5, &flash);
        EXPECT_EQ(result.error, JobError::SeveralDevices) << vtx::Token(result.error);
        if (c.pagesWritten) {
            EXPECT_LT(devices[0]->CommandCount(9), int{kPages});
        } else {
            EXPECT_EQ(devices[0]->CommandCount(9), 0);
        }
    }
}

// A resume finds the device in its loader and leaves it there unless it wrote the
// whole flash or work was asked; what cannot be checked or several devices waiting
// are refused with nothing sent.
TEST_F(Bus, a_resume_leaves_the_device_where_it_found_it) {
    enum class Stop { None, AtProgramInfo };
    struct Case {
        const char* what;
        size_t waiting;  // devices in their loaders
        int address;     // of the resume entry
        bool check;      // an information check is set
        bool dryRun;
        LeavePolicy leave;
        bool tooLarge;
        Stop stop;
        JobError error;
        DeviceState left;
        bool anythingSent;
    };
    const Case cases[] = {
        {"dry run", 1, -1, false, true, LeavePolicy::Interrupted, false, Stop::None, JobError::None,
         DeviceState::Loader, true},
        {"image too large", 1, -1, false, false, LeavePolicy::Interrupted, true, Stop::None,
         JobError::ImageTooLarge, DeviceState::Loader, true},
        {"stopped before the first page", 1, -1, false, false, LeavePolicy::Interrupted, false,
         Stop::AtProgramInfo, JobError::Cancelled, DeviceState::Loader, true},
        {"dry run, work asked", 1, -1, false, true, LeavePolicy::Work, false, Stop::None,
         JobError::None, DeviceState::Work, true},
        {"with an address", 1, 5, false, false, LeavePolicy::Interrupted, false, Stop::None,
         JobError::ResumeUnchecked, DeviceState::Untouched, false},
        {"with an information check", 1, -1, true, false, LeavePolicy::Interrupted, false,
         Stop::None, JobError::ResumeUnchecked, DeviceState::Untouched, false},
        {"two devices waiting", 2, -1, false, false, LeavePolicy::Interrupted, false, Stop::None,
         JobError::SeveralDevices, DeviceState::Untouched, true},
        {"two devices waiting, work asked", 2, -1, false, false, LeavePolicy::Work, false,
         Stop::None, JobError::SeveralDevices, DeviceState::Untouched, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.reset();
        line.reset();
        hub.reset();
        devices.clear();
        Plug(c.waiting == 2 ? std::vector<uint8_t>{5, 6} : std::vector<uint8_t>{5});
        for (size_t i = 0; i < c.waiting; ++i) devices[i]->EnterProgrammingMode();
        if (c.check) programmer().SetInfoCheck([](const std::vector<uint8_t>&) { return ""; });
        if (c.stop == Stop::AtProgramInfo) {
            vtx::Programmer& stopped = programmer();
            hub->sim(0).SetRequestHook(
                [&stopped, own = devices[0]->Hook()](const devsim::Request& request) {
                    std::optional<devsim::Reply> reply = own(request);
                    if (request.command == 8) stopped.Cancel();
                    return reply;
                });
        }
        ProgramPolicy policy;
        policy.dryRun = c.dryRun;
        policy.leave = c.leave;
        const MemoryImage flash =
            c.tooLarge ? MemoryImage{{0, RandomBytes(kPageSize * kPages + 1, 4)}} : FullFlash();
        const ProgramResult result = Run(EntryKind::Resume, c.address, &flash, nullptr, policy);
        EXPECT_EQ(result.error, c.error) << vtx::Token(result.error);
        EXPECT_EQ(result.left, c.left);
        for (size_t i = 0; i < c.waiting; ++i) {
            ASSERT_TRUE(hub->sim(i).WaitUntilAnswered(std::chrono::seconds(5)));
            EXPECT_EQ(devices[i]->InProgrammingMode(), c.left != DeviceState::Work) << i;
            EXPECT_EQ(devices[i]->CommandCount(9), 0);
        }
        EXPECT_EQ(AnyHeard(8), c.anythingSent);
        if (c.left != DeviceState::Work) {
            EXPECT_FALSE(AnyHeard(11));
        }
    }
}

// The last run was killed in the middle of a page frame: the waiting device takes the
// resume's first request for the rest of it. After a pause it is asked again.
TEST_F(Bus, a_resume_after_a_broken_frame_finds_the_device) {
    Plug({5});
    devices[0]->EnterProgrammingMode();
    unsigned char broken[9] = {0x71, kPageSize + 5, 254, 9, 0, 0, 1, 2, 3};
    line->WriteBuf(broken, sizeof broken);
    const MemoryImage flash = FullFlash(6);
    const ProgramResult result = Run(EntryKind::Resume, -1, &flash);
    EXPECT_EQ(result.error, JobError::None) << vtx::Token(result.error);
    EXPECT_EQ(devices[0]->Flash(), flash[0].bytes);
    EXPECT_EQ(result.left, DeviceState::Work);
}

// A line closed right after a reply that did not come in time is drained first: the
// next program on the line does not take the late reply for its own answer.
TEST_F(Bus, a_line_closed_after_a_missing_reply_keeps_the_late_reply_from_the_next) {
    Plug({5, 7});
    devices[0]->SetInfo({'F', 'I', 'V', 'E'});
    devices[1]->SetInfo({'S', 'E', 'V', 'E', 'N'});
    FaultRule late;
    late.command = 3;
    late.delay = milliseconds(560);
    hub->sim(0).AddFault(late);
    line->SetPurgeBeforeRequest(true);  // as the tool's line: no recovery wait of its own
    RP_GETINFO info{};
    EXPECT_FALSE(line->GetInfo(5, &info));
    EXPECT_EQ(line->LastError(), LinkError::NoReply);
    line.reset();
    line = std::make_unique<Line>(hub->linePath());
    line->SetPurgeBeforeRequest(true);
    RP_GETINFO seven{};
    ASSERT_TRUE(line->GetInfo(7, &seven));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(seven.info), 5), "SEVEN");
}

TEST_F(Bus, the_information_check_sees_the_one_answer) {
    Plug({5});
    const std::vector<uint8_t> record{'V', 'T', 'X', '-', 'A'};
    devices[0]->SetInfo(record);
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "refused");
        std::vector<std::vector<uint8_t>> seen;
        programmer().SetInfoCheck([&](const std::vector<uint8_t>& info) {
            seen.push_back(info);
            return accept ? std::string() : std::string("not a VTX-B");
        });
        const int writesBefore = devices[0]->CommandCount(9);
        const int entriesBefore = devices[0]->CommandCount(7);
        const MemoryImage flash = FullFlash();
        const ProgramResult result = Run(EntryKind::Address, 5, &flash);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], record);
        EXPECT_EQ(result.info, record);
        EXPECT_EQ(result.error, accept ? JobError::None : JobError::Refused);
        EXPECT_EQ(result.refusal, accept ? "" : "not a VTX-B");
        EXPECT_EQ(devices[0]->CommandCount(7) - entriesBefore, accept ? 1 : 0);
        EXPECT_EQ(devices[0]->CommandCount(9) - writesBefore, accept ? int{kPages} : 0);
        EXPECT_FALSE(devices[0]->InProgrammingMode());
    }
}

// The device takes command 7 but its acknowledgement is lost or spoiled: whatever then
// answers at 254 is not taken for it, and it is asked back to work mode.
TEST_F(Bus, without_the_acknowledgement_of_command_7_nothing_is_written) {
    struct Case {
        const char* what;
        FaultKind kind;
        int keepBytes;
    };
    const Case cases[] = {
        {"lost", FaultKind::CutShort, 0},
        {"garbled", FaultKind::WrongChecksum, -1},
        {"cut", FaultKind::CutShort, 1},
        // Lost on the way: the device never took it, and 254 stays silent.
        {"never heard", FaultKind::Silent, -1},
    };
    Plug({9});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(hub->sim(0).WaitUntilAnswered(std::chrono::seconds(5)));
        hub->sim(0).ClearLog();
        FaultRule spoiled;
        spoiled.kind = c.kind;
        spoiled.command = 7;
        spoiled.keepBytes = c.keepBytes;
        spoiled.times = 1;
        hub->sim(0).AddFault(spoiled);
        const MemoryImage flash = FullFlash();
        const ProgramResult result = Run(EntryKind::Address, 9, &flash);
        EXPECT_EQ(result.error, JobError::NotAcknowledged) << vtx::Token(result.error);
        EXPECT_EQ(result.step, ProgramStep::Entry);
        // It may have taken command 7: asked back to work at 254, where nothing else waits.
        EXPECT_FALSE(devices[0]->InProgrammingMode()) << "the device was brought back";
        EXPECT_EQ(result.left, DeviceState::Work);
        const std::vector<int> heard = Heard();
        ASSERT_FALSE(heard.empty());
        const auto entry = std::find(heard.begin(), heard.end(), 7);
        ASSERT_NE(entry, heard.end());
        EXPECT_TRUE(std::all_of(entry + 1, heard.end(), [](int command) { return command == 11; }))
            << "only the return to work mode follows command 7";
        EXPECT_EQ(std::count(entry, heard.end(), 11), 1) << "silence at 254 is not tried again";
        EXPECT_FALSE(AnyHeard(9));
    }
}

// The program information read again before a retry reports larger pages: the job
// stops, and no write is sized by the new record.
TEST_F(Bus, a_geometry_changed_on_the_re_read_stops_the_job) {
    Plug({5});
    ProgrammingDevice& device = *devices[0];
    devsim::RequestHook own = device.Hook();
    hub->sim(0).SetRequestHook([&device, own](const devsim::Request& request) {
        // The first page write fails and the device reports twice the page size.
        if (request.command == 9 && device.CommandCount(9) == 0) {
            own(request);
            device.SetRecord(ProgramInfoRecord(2 * kPageSize, kPages, kEepromSize));
            return std::optional<devsim::Reply>(devsim::Reply{false, {0}});
        }
        return own(request);
    });
    const MemoryImage flash = FullFlash();
    const ProgramResult result = Run(EntryKind::Direct, -1, &flash);
    EXPECT_EQ(result.error, JobError::GeometryChanged) << vtx::Token(result.error);
    EXPECT_EQ(result.step, ProgramStep::Flash);
    EXPECT_EQ(result.page, 0);
    EXPECT_EQ(result.pagesWritten, 0u);
    EXPECT_EQ(result.geometry.pageSize(), kPageSize) << "the record read at entry";
    EXPECT_EQ(device.CommandCount(9), 1);
    for (const devsim::LoggedFrame& frame : hub->sim(0).Frames())
        for (const pgmtest::SentFrame& sent : pgmtest::ParseFrames(frame.bytes))
            if (sent.command == 9) {
                EXPECT_EQ(sent.payload.size(), kPageSize + 2);
            }
    EXPECT_EQ(result.left, DeviceState::Loader) << "the flash was begun";
}

// Every field of the record read again counts, not only the page size.
TEST_F(Bus, a_re_read_record_that_differs_in_any_field_stops_the_job) {
    struct Case {
        const char* what;
        std::vector<uint8_t> record;
    };
    std::vector<uint8_t> spare = ProgramInfoRecord(kPageSize, kPages, kEepromSize);
    spare[7] = 0x00;
    const Case cases[] = {
        {"page count", ProgramInfoRecord(kPageSize, kPages * 2, kEepromSize)},
        {"EEPROM size", ProgramInfoRecord(kPageSize, kPages, kEepromSize * 2)},
        {"spare field", spare},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.reset();
        line.reset();
        hub.reset();
        devices.clear();
        Plug({5});
        ProgrammingDevice& device = *devices[0];
        hub->sim(0).SetRequestHook(
            [&device, own = device.Hook(), record = c.record](const devsim::Request& request) {
                if (request.command == 9 && device.CommandCount(9) == 0) {
                    own(request);
                    device.SetRecord(record);
                    return std::optional<devsim::Reply>(devsim::Reply{false, {0}});
                }
                return own(request);
            });
        const MemoryImage flash = FullFlash();
        const ProgramResult result = Run(EntryKind::Direct, -1, &flash);
        EXPECT_EQ(result.error, JobError::GeometryChanged) << vtx::Token(result.error);
        EXPECT_EQ(result.retries, 1);
        EXPECT_EQ(device.CommandCount(9), 1) << "no write after the changed record";
    }
}

TEST_F(Bus, the_length_checked_page_write_refuses_another_length) {
    Plug({5});
    RP_GETINFO info{};
    ASSERT_TRUE(line->ConnectDirect(false, &info));
    const std::vector<uint8_t> page = RandomBytes(2 * kPageSize, 7);
    for (size_t length :
         {size_t{0}, size_t{kPageSize - 1}, size_t{kPageSize + 1}, size_t{2 * kPageSize}}) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(line->WriteFlashPage(0, page.data(), length));
        EXPECT_EQ(line->LastError(), LinkError::BadArgument);
    }
    EXPECT_FALSE(line->WriteFlashPage(0, nullptr, kPageSize));
    EXPECT_EQ(devices[0]->CommandCount(9), 0);
    EXPECT_TRUE(line->WriteFlashPage(0, page.data(), kPageSize));
    EXPECT_EQ(devices[0]->CommandCount(9), 1);
}

// A spoiled reply to a page write: its rest is drained before the retry, which then
// succeeds (the rest would otherwise answer the retry's re-read of command 8).
TEST_F(Bus, a_spoiled_reply_is_drained_and_the_retry_succeeds) {
    struct Case {
        const char* what;
        FaultKind kind;
        milliseconds pace;  // between the reply's bytes
    };
    const Case cases[] = {
        {"reply whose rest comes 60 ms apart", FaultKind::None, milliseconds(60)},
        {"garbage before the reply, slowly", FaultKind::GarbageBefore, milliseconds(30)},
        {"bad checksum", FaultKind::WrongChecksum, milliseconds(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.reset();
        line.reset();
        hub.reset();
        devices.clear();
        Plug({5});
        FaultRule spoiled;
        spoiled.kind = c.kind;
        spoiled.command = 9;
        spoiled.times = 1;
        spoiled.pace = std::chrono::duration_cast<std::chrono::microseconds>(c.pace);
        hub->sim(0).AddFault(spoiled);
        const MemoryImage flash = FullFlash(3);
        const ProgramResult result = Run(EntryKind::Direct, -1, &flash);
        EXPECT_EQ(result.error, JobError::None)
            << vtx::Token(result.error) << " / " << vtx::Token(result.link);
        EXPECT_EQ(result.retries, 1);
        EXPECT_EQ(devices[0]->Flash(), flash[0].bytes);
        EXPECT_EQ(result.left, DeviceState::Work);
    }
}

// A reply later than its deadline: with the purge before each request and the recovery
// wait, it does not answer the next query, whether it comes during the drain or after.
TEST_F(Bus, a_late_reply_does_not_answer_the_next_query) {
    // The drain lasts until 300 ms of quiet after the 500 ms deadline: the first late
    // reply comes in the middle of it, the second after it.
    for (int delayMs : {650, 1200}) {
        SCOPED_TRACE(delayMs);
        line.reset();
        hub.reset();
        devices.clear();
        Plug({5, 7});
        devices[0]->SetInfo({'F', 'I', 'V', 'E'});
        devices[1]->SetInfo({'S', 'E', 'V', 'E', 'N'});
        FaultRule late;
        late.command = 3;
        late.delay = milliseconds(delayMs);
        hub->sim(0).AddFault(late);
        line->SetPurgeBeforeRequest(true);
        line->SetRecoveryWait(300);
        RP_GETINFO info{};
        EXPECT_FALSE(line->GetInfo(5, &info));
        EXPECT_EQ(line->LastError(), LinkError::NoReply);
        for (int query = 0; query < 2; ++query) {
            RP_GETINFO seven{};
            ASSERT_TRUE(line->GetInfo(7, &seven)) << "query " << query;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(seven.info), 5), "SEVEN");
            EXPECT_EQ(line->LastReplyLength(), 5u);
            std::this_thread::sleep_for(milliseconds(700));
        }
    }
}

// A spoiled reply whose bytes keep coming, each within the recovery wait of the one
// before: the drain lasts until the line has stayed quiet, not a fixed time.
TEST_F(Bus, the_drain_lasts_while_a_spoiled_reply_trickles_in) {
    Plug({5});
    // 15 bytes of record: a frame of 17 bytes, 50 ms apart, about 800 ms in all.
    devices[0]->SetInfo(std::vector<uint8_t>(15, 0x42));
    FaultRule trickle;
    trickle.command = 3;
    trickle.times = 1;
    trickle.pace = std::chrono::duration_cast<std::chrono::microseconds>(milliseconds(50));
    hub->sim(0).AddFault(trickle);
    line->SetPurgeBeforeRequest(true);
    line->SetRecoveryWait(200);
    RP_GETINFO info{};
    const auto start = Clock::now();
    EXPECT_FALSE(line->GetInfo(5, &info));
    EXPECT_EQ(line->LastError(), LinkError::ShortReply) << vtx::Token(line->LastError());
    EXPECT_TRUE(hub->sim(0).WaitUntilAnswered(milliseconds(0)))
        << "the drain ended after " << MsSince(start) << " ms while the reply still came";
    EXPECT_LT(hub->sim(0).LastReplyLongestGap(), milliseconds(200))
        << "the machine stretched the reply's gaps beyond the recovery wait";
    ASSERT_TRUE(line->GetInfo(5, &info)) << vtx::Token(line->LastError());
    EXPECT_EQ(line->LastReplyLength(), 15u);
}

TEST_F(Bus, a_read_that_succeeds_after_a_failure_clears_the_last_error) {
    Plug({5});
    FaultRule late;
    late.command = 3;
    late.delay = milliseconds(300);
    hub->sim(0).AddFault(late);
    line->WritePack(5, 3, nullptr, 0);
    unsigned char reply[64];
    unsigned int length = 0;
    EXPECT_FALSE(line->ReadPack(reply, sizeof reply, length, 50));
    EXPECT_EQ(line->LastError(), LinkError::NoReply);
    EXPECT_TRUE(line->ReadPack(reply, sizeof reply, length, 2000));
    EXPECT_EQ(line->LastError(), LinkError::None);
    EXPECT_EQ(length, 3u);
}

// Cancel() from the simulator's thread as the device takes its `count`th request of
// `command`, before it answers.
TEST_F(Bus, a_cancel_stops_the_job_within_one_exchange_and_resume_finishes_it) {
    struct Case {
        const char* what;
        int command, count;
        bool silentWrite;  // the first page write gets no reply
        DeviceState left;
        int pages;                   // page writes the device sees
        int boundMs;                 // the exchange under way is finished first
        bool byThreadCheck = false;  // the job's thread's own check asks the stop instead
    };
    const Case cases[] = {
        {"as command 7 is acknowledged", 7, 1, false, DeviceState::Work, 0, 2500},
        {"as the third page is written", 9, 3, false, DeviceState::Loader, 3, 2500},
        // The write's reply is awaited to its 3 s deadline, then no retry follows.
        {"while a page write waits for its reply", 9, 1, true, DeviceState::Loader, 1, 4500},
        // The caller's own check stops the job too; the device is still brought back (no
        // exchange on the way back asks a check, so this row cannot show that the leave
        // turns the check off).
        {"by the thread's check once command 7 was acknowledged", 0, 0, false, DeviceState::Work, 0,
         2500, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.reset();
        line.reset();
        hub.reset();
        devices.clear();
        Plug({5});
        ProgrammingDevice& device = *devices[0];
        if (c.silentWrite) device.AddWriteFaults(devsim::WriteFault::Silent, 1);
        vtx::Programmer& stopped = programmer();
        hub->sim(0).SetRequestHook(
            [&device, &stopped, c, own = device.Hook()](const devsim::Request& request) {
                std::optional<devsim::Reply> reply = own(request);
                if (request.command == c.command && device.CommandCount(request.command) == c.count)
                    stopped.Cancel();
                return reply;
            });
        const MemoryImage flash = FullFlash(5);
        const auto start = Clock::now();
        if (c.byThreadCheck) {
            FaultRule slow;  // the return to work mode is answered after a while
            slow.command = 11;
            slow.delay = milliseconds(100);
            hub->sim(0).AddFault(slow);
            vtx::SetCancelCheck(
                [](void* seen) {
                    return static_cast<ProgrammingDevice*>(seen)->CommandCount(7) >= 1;
                },
                &device);
        }
        const ProgramResult result = Run(EntryKind::Direct, -1, &flash);
        vtx::SetCancelCheck(nullptr, nullptr);
        EXPECT_LT(MsSince(start), c.boundMs);
        EXPECT_EQ(result.error, JobError::Cancelled) << vtx::Token(result.error);
        EXPECT_EQ(result.left, c.left);
        EXPECT_EQ(device.InProgrammingMode(), c.left == DeviceState::Loader);
        EXPECT_EQ(device.CommandCount(9), c.pages);
        if (c.left != DeviceState::Loader) continue;

        // A resume finishes the image in the device left in its loader.
        ASSERT_TRUE(hub->sim(0).WaitUntilAnswered(std::chrono::seconds(5)));
        const ProgramResult resumed = Run(EntryKind::Resume, -1, &flash);
        EXPECT_EQ(resumed.error, JobError::None) << vtx::Token(resumed.error);
        EXPECT_EQ(resumed.pagesWritten, size_t{kPages});
        EXPECT_EQ(device.Flash(), flash[0].bytes);
        EXPECT_EQ(resumed.left, DeviceState::Work);
        EXPECT_FALSE(device.InProgrammingMode());
    }
}

// Where the device is left when a write fails or everything was written, by policy.
TEST_F(Bus, the_leaving_policy_at_its_boundaries) {
    enum class Fault { None, LastPageRefused, EepromGarbled };
    struct Case {
        const char* what;
        LeavePolicy leave;
        Fault fault;
        ProgramStep step;
        DeviceState left;
    };
    const Case cases[] = {
        {"last page refused", LeavePolicy::Interrupted, Fault::LastPageRefused, ProgramStep::Flash,
         DeviceState::Loader},
        {"EEPROM fails after the whole flash", LeavePolicy::Interrupted, Fault::EepromGarbled,
         ProgramStep::Eeprom, DeviceState::Work},
        {"last page refused, leave in work mode", LeavePolicy::Work, Fault::LastPageRefused,
         ProgramStep::Flash, DeviceState::Work},
        {"EEPROM fails, leave in the loader", LeavePolicy::Loader, Fault::EepromGarbled,
         ProgramStep::Eeprom, DeviceState::Loader},
        {"all written, leave in the loader", LeavePolicy::Loader, Fault::None, ProgramStep::Done,
         DeviceState::Loader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.reset();
        line.reset();
        hub.reset();
        devices.clear();
        Plug({5});
        ProgrammingDevice& device = *devices[0];
        if (c.fault == Fault::LastPageRefused) device.RefusePage(kPages - 1, -1);
        if (c.fault == Fault::EepromGarbled) {
            FaultRule garbled;
            garbled.kind = FaultKind::WrongChecksum;
            garbled.command = 10;
            hub->sim(0).AddFault(garbled);
        }
        ProgramPolicy policy;
        policy.retries = 1;
        policy.leave = c.leave;
        const MemoryImage flash = FullFlash(9);
        const MemoryImage eeprom{{4, {1, 2, 3}}};
        const ProgramResult result = Run(EntryKind::Direct, -1, &flash, &eeprom, policy);
        EXPECT_EQ(result.step, c.step);
        EXPECT_EQ(result.left, c.left);
        EXPECT_EQ(device.InProgrammingMode(), c.left == DeviceState::Loader);
        switch (c.fault) {
            case Fault::None:
                EXPECT_TRUE(result.ok()) << vtx::Token(result.error);
                break;
            case Fault::LastPageRefused:
                EXPECT_EQ(result.error, JobError::Link);
                EXPECT_EQ(result.link, LinkError::Refused);
                EXPECT_EQ(result.page, long{kPages - 1});
                EXPECT_EQ(result.pagesWritten, size_t{kPages - 1});
                EXPECT_TRUE(result.flashIncomplete());
                break;
            case Fault::EepromGarbled:
                EXPECT_EQ(result.error, JobError::Link);
                EXPECT_EQ(result.link, LinkError::BadChecksum);
                EXPECT_EQ(result.eepromAddress, 4);
                EXPECT_EQ(result.pagesWritten, size_t{kPages});
                EXPECT_FALSE(result.flashIncomplete());
                break;
        }
        EXPECT_EQ(result.retries, c.fault == Fault::None ? 0 : 1);
    }
}

// Runs in any order, overlapping (the later wins) and leaving pages out; EEPROM bytes
// at both ends; spoiled write replies retried and counted.
TEST_F(Bus, a_whole_job_is_written_byte_exact) {
    struct Case {
        const char* what;
        EntryKind kind;
        std::vector<uint8_t> hops;
        bool eraseRest;
        int spoiled;  // write replies with status 0
    };
    const Case cases[] = {
        {"direct", EntryKind::Direct, {}, false, 0},
        {"by address through relay 9, two spoiled replies", EntryKind::Address, {9}, false, 2},
        {"direct, erasing the rest", EntryKind::Direct, {}, true, 1},
    };
    const MemoryImage flash{{2 * kPageSize + 2, RandomBytes(kPageSize + 10, 11)},
                            {3, RandomBytes(10, 12)},
                            {kPageSize * kPages - 5, RandomBytes(5, 13)},
                            {5, {0xAB, 0xCD}}};
    const MemoryImage eeprom{{0, {1, 2, 3}}, {kEepromSize - 1, {9}}};
    const size_t touched = 4;  // pages 0, 2, 3 and the last
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.reset();
        line.reset();
        hub.reset();
        devices.clear();
        Plug({5}, c.hops);
        for (uint8_t hop : c.hops) line->RelayThrough(hop);
        ProgrammingDevice& device = *devices[0];
        device.AddWriteFaults(devsim::WriteFault::StatusZero, c.spoiled);
        std::vector<vtx::ProgramProgress> steps;
        programmer().SetProgress([&](const vtx::ProgramProgress& p) { steps.push_back(p); });
        ProgramPolicy policy;
        policy.eraseRest = c.eraseRest;
        const ProgramResult result = Run(c.kind, 5, &flash, &eeprom, policy);
        ASSERT_TRUE(result.ok()) << vtx::Token(result.error) << " / " << vtx::Token(result.link);
        EXPECT_EQ(result.step, ProgramStep::Done);
        EXPECT_EQ(result.left, DeviceState::Work);
        EXPECT_FALSE(device.InProgrammingMode());
        EXPECT_EQ(device.Flash(), Expected(flash, kPageSize * kPages));
        EXPECT_EQ(device.Eeprom(), Expected(eeprom, kEepromSize));
        const size_t pages = c.eraseRest ? kPages : touched;
        EXPECT_EQ(result.pagesWritten, pages);
        EXPECT_EQ(result.eepromWritten, 4u);
        EXPECT_EQ(device.CommandCount(9), static_cast<int>(pages) + c.spoiled);
        EXPECT_EQ(result.retries, c.spoiled);

        const size_t total = pages * kPageSize + 4;
        ASSERT_FALSE(steps.empty());
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(steps[i].total, total);
            if (i > 0) {
                EXPECT_GE(steps[i].done, steps[i - 1].done);
            }
        }
        EXPECT_EQ(steps.back().done, total);
        EXPECT_EQ(steps.back().retries, c.spoiled);
        EXPECT_EQ(result.bytesWritten, total);
    }
}

// Erasing the rest reaches the pages after the image's last one too, up to the device's
// last page, over a device written before.
TEST_F(Bus, erase_rest_writes_every_page_the_image_leaves_out_up_to_the_last) {
    Plug({5});
    const MemoryImage before = FullFlash(21);
    ASSERT_TRUE(Run(EntryKind::Direct, -1, &before).ok());
    const int writesBefore = devices[0]->CommandCount(9);
    const MemoryImage flash{{kPageSize + 3, RandomBytes(10, 22)}};  // page 1 only
    ProgramPolicy policy;
    policy.eraseRest = true;
    const ProgramResult result = Run(EntryKind::Direct, -1, &flash, nullptr, policy);
    ASSERT_TRUE(result.ok()) << vtx::Token(result.error);
    EXPECT_EQ(result.pagesWritten, size_t{kPages});
    EXPECT_EQ(devices[0]->CommandCount(9) - writesBefore, int{kPages});
    EXPECT_EQ(devices[0]->Flash(), Expected(flash, kPageSize * kPages));
}

// An in-memory line that takes `budget` bytes and then none: it answers the information
// query, command 7 and, once command 7 was taken, commands 8, 9 and 11.
struct StallingLine {
    std::mutex mutex;
    size_t budget = 0;
    size_t offered = 0;  // bytes the link tried to write
    bool loader = false;
    std::vector<uint8_t> frame;
    std::deque<uint8_t> input;
};

class StallingPort : public platform::PortDevice {
public:
    explicit StallingPort(std::shared_ptr<StallingLine> line) : m_line(std::move(line)) {}

    int ReadByte(int) override {
        std::lock_guard<std::mutex> lock(m_line->mutex);
        if (m_line->input.empty()) return -1;
        const int value = m_line->input.front();
        m_line->input.pop_front();
        return value;
    }
    bool WriteByte(unsigned char value, int) override {
        std::lock_guard<std::mutex> lock(m_line->mutex);
        if (++m_line->offered > m_line->budget) return false;
        std::vector<uint8_t>& frame = m_line->frame;
        frame.push_back(value);
        if (frame.size() < 2 || frame.size() < frame[1] + 2u) return true;
        Answer(frame[3]);
        frame.clear();
        return true;
    }
    void SetDtr(bool) override {}
    void SetRts(bool) override {}
    void Purge() override {
        std::lock_guard<std::mutex> lock(m_line->mutex);
        m_line->input.clear();
    }

private:
    void Answer(uint8_t command) {
        std::vector<uint8_t> reply;
        if (command == 3) reply = pgmtest::ReplyFrame({0x56, 0x54, 0x58});
        if (command == 7) m_line->loader = true;
        if (command == 7 || command == 11) reply = pgmtest::ReplyFrame({});
        if (command == 8 && m_line->loader)
            reply = pgmtest::ReplyFrame(ProgramInfoRecord(kPageSize, kPages, kEepromSize));
        if (command == 9) reply = pgmtest::ReplyFrame({1});
        m_line->input.insert(m_line->input.end(), reply.begin(), reply.end());
    }

    std::shared_ptr<StallingLine> m_line;
};

// The job stops at the first byte the line does not take: nothing further is offered,
// no retry, and no wait for the write bound byte after byte.
TEST(programmer_stalled_line_test, a_line_that_stops_taking_bytes_stops_the_job) {
    struct Case {
        const char* what;
        EntryKind kind;
        size_t budget;
        ProgramStep step;
        long page;
        std::optional<DeviceState> left;
    };
    // Before the first page: information query, the loader probe, command 7, command 8.
    const size_t kEntryBytes = 4 * 5;
    const Case cases[] = {
        {"from the first byte", EntryKind::Direct, 0, ProgramStep::Entry, -1,
         DeviceState::Untouched},
        {"from the first page write on", EntryKind::Direct, kEntryBytes, ProgramStep::Flash, 0,
         DeviceState::Loader},
        {"within the first page write", EntryKind::Direct, kEntryBytes + 7, ProgramStep::Flash, 0,
         DeviceState::Loader},
        // Where a device that was never reached is, the engine cannot say.
        {"resuming, from the first byte", EntryKind::Resume, 0, ProgramStep::Entry, -1, {}},
    };
    platform::SetSleepHookForTest([](unsigned) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto stalling = std::make_shared<StallingLine>();
        stalling->budget = c.budget;
        stalling->loader = c.kind == EntryKind::Resume;
        platform::SetPortOpenerForTest([stalling](const std::string&, unsigned long) {
            return std::make_unique<StallingPort>(stalling);
        });
        CPgmComm line(66);
        ASSERT_TRUE(line.PortOk());
        vtx::Programmer engine(line);
        const MemoryImage flash = FullFlash();
        const auto start = Clock::now();
        const ProgramResult result = engine.Run({c.kind, -1}, &flash, nullptr, {});
        EXPECT_LT(MsSince(start), 2000);
        EXPECT_EQ(result.error, JobError::Link) << vtx::Token(result.error);
        EXPECT_EQ(result.link, LinkError::WriteFailed);
        EXPECT_EQ(result.step, c.step);
        EXPECT_EQ(result.page, c.page);
        EXPECT_EQ(result.retries, 0);
        if (c.left) {
            EXPECT_EQ(result.left, *c.left);
        }
        std::lock_guard<std::mutex> lock(stalling->mutex);
        EXPECT_EQ(stalling->offered, c.budget + 1) << "bytes offered after the refused one";
    }
    platform::SetPortOpenerForTest({});
    platform::SetSleepHookForTest({});
}

}  // namespace
