// Device queries (information record, address change, paged state) against the
// device simulator over a pseudo-terminal, faults included.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "link_fixture.h"

namespace {

using devcommtest::LinkOverPty;
using devcommtest::MsSince;
using Bytes = std::vector<uint8_t>;

// Counts upward from first and wraps past 255, so a lost or shifted byte shows in a comparison:
// Pattern(3, 0x30) is 0x30, 0x31, 0x32.
Bytes Pattern(size_t size, uint8_t first) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// Filled with 0xEE, a value none of the Pattern payloads in these tests reaches, so bytes that
// GetInfo left alone can be told from bytes it wrote.
RP_GETINFO FilledRecord() {
    RP_GETINFO info;
    std::memset(&info, 0xEE, sizeof info);
    return info;
}

Bytes RecordBytes(const RP_GETINFO& info) {
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&info);
    return Bytes(raw, raw + sizeof info);
}

using GetInfo = LinkOverPty;

// A reply of 3 bytes replaces the first 3 bytes of the record and leaves the other 37 as the
// caller had them. With no payload, or with 41 bytes, the record stays wholly untouched and only
// the error kind tells the two apart.
TEST_F(GetInfo, fills_the_record_from_replies_of_1_to_40_bytes) {
    const struct {
        const char* name;
        // False leaves the line without any device, which is a different failure from a device
        // that answers with an empty payload: NoReply against Refused.
        bool present;
        size_t replyBytes;
        bool ok;
        size_t replaced;  // leading record bytes taken from the reply
        vtx::LinkError kind;
    } cases[] = {
        {"silent device", false, 0, false, 0, vtx::LinkError::NoReply},
        {"bare acknowledgement", true, 0, false, 0, vtx::LinkError::Refused},
        {"three bytes", true, 3, true, 3, vtx::LinkError::None},
        {"full record", true, 40, true, 40, vtx::LinkError::None},
        {"one byte too many", true, 41, false, 0, vtx::LinkError::ReplyTooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.RemoveDevices();
        sim.ClearLog();
        devsim::Device device;
        device.info = Pattern(c.replyBytes, 0x30);
        if (c.present) sim.AddDevice(device);
        RP_GETINFO info = FilledRecord();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(link->GetInfo(5, &info), c.ok);
        EXPECT_EQ(link->LastError(), c.kind) << vtx::Describe(link->LastError());
        EXPECT_EQ(link->LastReplyLength(), c.replyBytes) << "the length the device announced";
        if (!c.present) {
            // The lower bound sits 5 ms under the default time-out of 500 ms to allow for timer
            // rounding; the upper one shows that a silent address is asked once, not retried.
            EXPECT_GE(MsSince(start), 495);
            EXPECT_LT(MsSince(start), 1000);
        }
        // The expected record starts as all filler and takes over only the leading bytes that the
        // case says were replaced, so a write beyond them fails the comparison.
        Bytes expected(40, 0xEE);
        std::copy_n(device.info.begin(), c.replaced, expected.begin());
        EXPECT_EQ(RecordBytes(info), expected);
        EXPECT_EQ(link->ReadByte(), -1) << "reply not consumed";
        // Frame start, count of the bytes that follow, address, command, checksum. The checksum is
        // the low byte of the sum of everything before it: 0x71 + 0x03 + 0x05 + 0x03 = 0x7C. The
        // list also proves that one call sends one request.
        EXPECT_EQ(Sent(), (std::vector<Bytes>{{0x71, 0x03, 0x05, 0x03, 0x7C}}));
    }
}

TEST_F(GetInfo, reaches_a_device_behind_two_relays) {
    devsim::Device device;
    device.hops = {0x0C, 0x09};
    device.info = Pattern(40, 0);
    sim.AddDevice(device);
    // Each further call puts its relay in front of the earlier ones, so the relay nearest the host
    // is named last: 9, then 12, gives the hops 0x0C, 0x09. On the line each hop is its address
    // followed by 0x06, ahead of the device's own address and command.
    link->RelayThrough(9);
    link->RelayThrough(12);
    RP_GETINFO info = FilledRecord();
    EXPECT_TRUE(link->GetInfo(5, &info));
    EXPECT_EQ(RecordBytes(info), device.info);
    EXPECT_EQ(Sent(), (std::vector<Bytes>{{0x71, 0x07, 0x0C, 0x06, 0x09, 0x06, 0x05, 0x03, 0xA1}}));
}

// Every fault the simulator can play ends in false, bounded by the 500 ms deadline
// plus one port byte time-out (20 ms) per byte the link may still wait for, and the
// error record names the fault.
TEST_F(GetInfo, every_faulty_reply_fails_in_bounded_time) {
    using devsim::FaultKind;
    using vtx::LinkError;
    const struct {
        const char* name;
        devsim::FaultRule rule;
        LinkError kind;
    } cases[] = {
        {"silent", {FaultKind::Silent}, LinkError::NoReply},
        {"wrong checksum", {FaultKind::WrongChecksum}, LinkError::BadChecksum},
        {"oversized", {FaultKind::Oversized}, LinkError::ReplyTooLong},
        {"cut short before the checksum", {FaultKind::CutShort}, LinkError::ShortReply},
        {"cut short after the length byte",
         [] {
             devsim::FaultRule r{FaultKind::CutShort};
             // Only the length byte goes out, so the link knows how much to expect and then gets
             // none of it.
             r.keepBytes = 1;
             return r;
         }(),
         LinkError::ShortReply},
        {"length byte 0", {FaultKind::ZeroLength}, LinkError::BadChecksum},
        // 0xAA read as the length byte announces more than the record.
        {"garbage before the reply", {FaultKind::GarbageBefore}, LinkError::ReplyTooLong},
        {"slower than the byte time-out",
         [] {
             devsim::FaultRule r{FaultKind::None};
             // The reply itself is correct. At 45 ms a byte, every gap is more than twice the 20
             // ms byte time-out, so the link gives up after the reply has begun, hence ShortReply
             // and not NoReply.
             r.pace = std::chrono::milliseconds(45);
             return r;
         }(),
         LinkError::ShortReply},
        {"first byte after the deadline",
         [] {
             devsim::FaultRule r{FaultKind::None};
             // 200 ms beyond the 500 ms deadline, so nothing has arrived when the call gives up;
             // the intact reply turns up afterwards and has to be drained below.
             r.delay = std::chrono::milliseconds(700);
             return r;
         }(),
         LinkError::NoReply},
    };
    devsim::Device device;
    device.info = Pattern(10, 0x40);
    sim.AddDevice(device);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.ClearFaults();
        // The rule has no limit on its uses, so it is cleared at the start of the next round and
        // once more before the final, healthy query.
        sim.AddFault(c.rule);
        RP_GETINFO info = FilledRecord();
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(link->GetInfo(5, &info));
        // 500 + 20 * 258 + 500 = 6160 ms: the deadline, a byte time-out for each byte that may
        // still be awaited, and 500 ms of slack for a busy machine.
        EXPECT_LT(MsSince(start), 500 + 20 * (256 + 2) + 500);
        EXPECT_EQ(link->LastError(), c.kind) << vtx::Describe(link->LastError());
        // Leftovers of the faulty reply would poison the next exchange.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        while (link->ReadByte() >= 0) {
        }
    }
    sim.ClearFaults();
    RP_GETINFO info = FilledRecord();
    EXPECT_TRUE(link->GetInfo(5, &info)) << "the device still answers";
    EXPECT_EQ(link->LastError(), vtx::LinkError::None);
}

TEST_F(GetInfo, takes_a_reply_paced_slower_than_the_line_but_within_the_byte_time_out) {
    // 5 ms between bytes is about twenty times a byte's time on the line and a quarter of
    // the 20 ms byte time-out. A loaded machine can stretch a gap past the time-out; such
    // a try shows nothing and is repeated. A reply refused although the simulator kept
    // every gap below 18 ms fails the test. (With both cores of a 2-core machine busy,
    // about one try in five was stretched.)
    const auto kPace = std::chrono::milliseconds(5);
    // 2 ms under the byte time-out. A refusal with a longest gap of 18 ms or more is put down to
    // the machine and tried again; one with a shorter gap is the link's own failure.
    const auto kSureGap = std::chrono::milliseconds(18);
    devsim::Device device;
    device.info = Pattern(40, 1);
    sim.AddDevice(device);
    sim.SetBytePace(kPace);
    bool taken = false;
    for (int attempt = 0; attempt < 20 && !taken; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        RP_GETINFO info = FilledRecord();
        const auto start = std::chrono::steady_clock::now();
        taken = link->GetInfo(5, &info);
        // Taken before waiting for the simulator, so that it measures the call alone.
        const double elapsed = MsSince(start);
        // The simulator must have finished its reply before its longest gap is read and before the
        // rest is drained; otherwise a late byte would end up in the next attempt.
        ASSERT_TRUE(sim.WaitUntilAnswered(std::chrono::seconds(5)));
        const auto gap = sim.LastReplyLongestGap();
        if (taken) {
            EXPECT_EQ(RecordBytes(info), device.info);
            // 40 record bytes plus length and checksum make 42 bytes with 41 gaps, or 205 ms at 5
            // ms each; a tenth is allowed off, leaving 184.5 ms. A faster reply would mean the
            // pace was not applied and the test proved nothing.
            EXPECT_GE(elapsed, 41 * 5 * 0.9) << "the reply came at the pace asked for";
            break;
        }
        ASSERT_GE(gap, kSureGap) << "refused a reply whose gaps all stayed below the time-out";
        // What is left of the refused reply.
        while (link->ReadByte() >= 0) {
        }
    }
    // Skipped, not passed: twenty stretched tries say nothing about the link either way.
    if (!taken) GTEST_SKIP() << "the machine stretched a gap past 18 ms in every try";
}

// A reply that comes after its deadline stays on the line: without the opt-in purge it
// answers the next request (to an address where nothing lives); with it, it is dropped.
TEST_F(GetInfo, purge_before_request_drops_a_late_reply) {
    devsim::Device device;
    device.info = Pattern(40, 0x50);
    sim.AddDevice(device);
    for (bool purge : {false, true}) {
        SCOPED_TRACE(purge ? "purge on" : "purge off (default)");
        link->SetPurgeBeforeRequest(purge);
        devsim::FaultRule late{devsim::FaultKind::None};
        late.delay = std::chrono::milliseconds(700);
        // Only the first request is delayed. The one to device 6 then meets no fault, so its
        // outcome depends on the leftover bytes alone.
        late.times = 1;
        sim.ClearFaults();
        sim.AddFault(late);
        RP_GETINFO info{};
        EXPECT_FALSE(link->GetInfo(5, &info));
        EXPECT_EQ(link->LastError(), vtx::LinkError::NoReply);
        ASSERT_TRUE(sim.WaitUntilAnswered(std::chrono::seconds(5)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the bytes in flight
        // With the purge off, the late reply of device 5 is taken as the answer of device 6, and
        // the call succeeds with the wrong device's record. A reply carries no address, so the
        // link cannot notice the mix-up.
        EXPECT_EQ(link->GetInfo(6, &info), !purge) << "device 6 does not exist";
        ASSERT_TRUE(sim.WaitUntilAnswered(std::chrono::seconds(5)));
    }
}

TEST_F(GetInfo, query_timeout_is_the_callers_choice_and_500_ms_by_default) {
    EXPECT_EQ(link->QueryTimeout(), 500);
    link->SetQueryTimeout(60);
    RP_GETINFO info{};
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link->GetInfo(5, &info));
    EXPECT_GE(MsSince(start), 55);
    EXPECT_LT(MsSince(start), 400) << "a silent address costs the chosen time-out";
    // Zero does not mean no waiting: it brings back the default of 500 ms.
    link->SetQueryTimeout(0);
    EXPECT_EQ(link->QueryTimeout(), 500);
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link->GetInfo(5, &info));
    EXPECT_GE(MsSince(start), 495);
}

using ChangeAddr = LinkOverPty;

// Only an answer with exactly one payload byte ends the retries; silence, an empty payload and two
// bytes all lead to the same request being sent again.
TEST_F(ChangeAddr, retries_until_a_one_byte_answer_arrives) {
    const Bytes request{0x71, 0x04, 0x05, 0x04, 0x07, 0x85};
    const struct {
        const char* name;
        Bytes refusal;  // hook reply to the first two requests; empty vector = silence
        bool silent;
    } cases[] = {
        {"two lost requests", {}, true},
        {"two bare acknowledgements", {}, false},
        {"two two-byte answers", {0x07, 0x07}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.RemoveDevices();
        sim.ClearLog();
        sim.AddDevice(devsim::Device{});
        int seen = 0;
        sim.SetRequestHook([&](const devsim::Request&) -> std::optional<devsim::Reply> {
            if (++seen > 2) return std::nullopt;
            // The silent flag, not the empty payload, separates a lost request from a bare
            // acknowledgement, as both cases carry an empty payload. From the third request on,
            // the hook returns nullopt and the simulated device answers and takes the new address.
            return devsim::Reply{c.silent, c.refusal};
        });
        cursor.begun = cursor.ended = 0;
        EXPECT_TRUE(link->ChangeAddr(5, 7));
        EXPECT_EQ(Sent(), (std::vector<Bytes>{request, request, request}));
        EXPECT_TRUE(sim.FindDevice({}, 7).has_value());
        // The wait cursor spans the whole call: one begin and one end, however many requests were
        // sent.
        EXPECT_EQ(cursor.begun, 1);
        EXPECT_EQ(cursor.ended, 1);
    }
}

TEST_F(ChangeAddr, gives_up_after_ten_seconds_of_silence) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link->ChangeAddr(5, 7));
    double ms = MsSince(start);
    EXPECT_GE(ms, 10000);
    // The ten seconds are checked between tries, so a try begun just before they run out may still
    // use its 500 ms; the last 1000 ms are slack.
    EXPECT_LT(ms, 10000 + 500 + 1000);
    size_t requests = sim.Frames().size();
    EXPECT_GE(requests, 17u);  // about 20 attempts of 500 ms each
    EXPECT_LE(requests, 21u);
    EXPECT_EQ(link->LastError(), vtx::LinkError::NoReply);
    EXPECT_EQ(cursor.begun, 1);
    EXPECT_EQ(cursor.ended, 1);
}

// A cancel check stops the calls that repeat exchanges before their next exchange; it
// belongs to the thread that set it.
TEST_F(ChangeAddr, a_cancel_check_stops_the_repeating_queries_before_their_next_exchange) {
    // Asks to stop once the device has seen stopAfter requests; the check is asked
    // between exchanges and while a reply is awaited.
    struct Check {
        const devsim::DeviceSimulator* sim = nullptr;
        size_t stopAfter = 0;
        int calls = 0;
        static bool Ask(void* self) {
            Check& c = *static_cast<Check*>(self);
            ++c.calls;
            // Without a simulator it never asks to stop. With stopAfter left at 0 it asks to stop
            // at the first call, since any number of frames is at least 0.
            return c.sim && c.sim->Frames().size() >= c.stopAfter;
        }
    };
    devsim::Device device;
    device.address = 9;
    // 170 port entries: the chip list and three pages of entries.
    devsim::Chip chip{"ABC", 1, {}};
    for (int i = 0; i < 170; ++i) chip.ports.emplace_back(i, i + 1);
    device.statePages = devsim::BuildStatePages({chip});
    // The stop comes after two requests, so at least a third page must be outstanding; with only
    // two, GetState would have nothing left to cancel.
    ASSERT_GE(device.statePages.size(), 3u);
    sim.AddDevice(device);
    const struct {
        const char* name;
        std::function<bool()> call;
        size_t frames;  // requests sent before the stop
    } cases[] = {
        {"ChangeAddr to a silent address", [&] { return link->ChangeAddr(5, 7); }, 2},
        {"GetState between pages",
         [&] {
             CArray<CChip, CChip> chips;
             return link->GetState(9, chips);
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.ClearLog();
        Check check;
        check.sim = &sim;
        check.stopAfter = c.frames;
        vtx::SetCancelCheck(&Check::Ask, &check);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(c.call());
        // The check points at a local of this round, so it must be taken away before that local
        // goes; left in place, it would also stop the later calls on this thread.
        vtx::SetCancelCheck(nullptr, nullptr);
        // Far below the ten seconds ChangeAddr would spend on a silent address, so a check that is
        // ignored shows up here as well.
        EXPECT_LT(MsSince(start), 3000);
        EXPECT_EQ(link->LastError(), vtx::LinkError::Cancelled);
        EXPECT_EQ(Sent().size(), c.frames) << "no request after the stop";
    }
    // Another thread's check does not reach this one.
    Check elsewhere;
    elsewhere.sim = &sim;
    // Joined at once, so the other thread's check was certainly set before GetState runs. Its
    // stopAfter is 0: were it consulted here, the call would be cancelled straight away.
    std::thread([&] { vtx::SetCancelCheck(&Check::Ask, &elsewhere); }).join();
    CArray<CChip, CChip> chips;
    EXPECT_TRUE(link->GetState(9, chips));
    EXPECT_EQ(elsewhere.calls, 0);
}

TEST(ChangeAddrWithoutApplication, works_without_a_wait_cursor) {
    // The point of the test depends on this: with an application object present, the path without
    // a wait cursor would not be taken.
    ASSERT_EQ(AfxGetApp(), nullptr);
    // Declared before sim and link, so it is destroyed after both of them, which work on its two
    // ends.
    testsupport::PtyPair pty;
    devsim::DeviceSimulator sim(pty.master());
    sim.AddDevice(devsim::Device{});
    sim.Start();
    SetComPortPath(devcommtest::kPort, pty.slavePath().c_str());
    CDvbComm link(devcommtest::kPort);
    EXPECT_TRUE(link.ChangeAddr(5, 9));
    EXPECT_TRUE(sim.FindDevice({}, 9).has_value());
    SetComPortPath(devcommtest::kPort, nullptr);
}

using GetState = LinkOverPty;

// Chip record: 15 name bytes (zero-padded), then the attribute byte.
Bytes Record(const std::string& name, uint8_t attr) {
    Bytes record(16, 0);
    std::copy(name.begin(), name.end(), record.begin());
    record[15] = attr;
    return record;
}

// Payload of page 0: the page count, a zero byte, the 16-byte records and, if wanted, the 0xFF end
// marker. The count includes page 0 itself, so one chip list and one page of entries make 2.
Bytes Page0(uint8_t pages, const std::vector<Bytes>& records, bool endMarker = true) {
    Bytes page{pages, 0};
    for (const Bytes& r : records) page.insert(page.end(), r.begin(), r.end());
    if (endMarker) page.push_back(0xFF);
    return page;
}

// The requests GetState must send to device 5 for pages 0 to pages - 1, in order. The checksum
// base 0x7B is 0x71 + 0x04 + 0x05 + 0x01, to which the page number is added.
std::vector<Bytes> PageRequests(int pages) {
    std::vector<Bytes> frames;
    for (int p = 0; p < pages; ++p)
        frames.push_back(
            {0x71, 0x04, 0x05, 0x01, static_cast<uint8_t>(p), static_cast<uint8_t>(0x7B + p)});
    return frames;
}

TEST_F(GetState, reads_the_abc_example) {
    devsim::Device device;
    // Each entry on a further page is three bytes: chip index, first value, second value. Here
    // 0x00, 0x03, 0x01 gives chip 0 the pair 3/1, and 0xFF closes the list.
    device.statePages = {Page0(2, {Record("ABC", 5)}), {0x00, 0x03, 0x01, 0xFF}};
    sim.AddDevice(device);
    CArray<CChip, CChip> chips;
    ASSERT_TRUE(link->GetState(5, chips));
    ASSERT_EQ(chips.GetSize(), 1);
    EXPECT_STREQ(chips[0].m_szName, "ABC");
    EXPECT_EQ(chips[0].m_nAttr, 5);
    ASSERT_EQ(chips[0].m_nPorts, 1);
    EXPECT_EQ(chips[0].m_Ports[0].m_nValue1, 3);
    EXPECT_EQ(chips[0].m_Ports[0].m_nValue2, 1);
    EXPECT_EQ(Sent(), PageRequests(2));
}

struct StateCase {
    const char* name;
    std::vector<Bytes> pages;
    // The expected chips and port counts hold for failing cases too, as GetState leaves in the
    // array what it had read before the failure.
    bool ok;
    // Counts the request that failed as well: with page 2 of 3 missing, three requests go out.
    int requests;
    std::vector<std::string> chipNames;
    std::vector<int> portCounts;
};

TEST_F(GetState, follows_the_page_count_and_list_end_markers) {
    Bytes ports300;  // 300 entries of chip 0, split over four pages of at most 84
    std::vector<Bytes> many{Page0(5, {Record("BIG", 1)})};
    for (int e = 0; e < 300; ++e) {
        // A new page starts at entries 0, 84, 168 and 252. 84 is the most a reply can carry: 84 *
        // 3 bytes, the end marker and the checksum make a length byte of 254, while 85 entries
        // would need 257.
        if (e % 84 == 0) many.push_back({});
        many.back().insert(many.back().end(), {0, static_cast<uint8_t>(e), 0});
        if (e % 84 == 83 || e == 299) many.back().push_back(0xFF);
    }
    // Three full pages hold 252 entries, so the last is cut to 4 entries (12 bytes) to reach 256,
    // the most a chip takes. The uncut list fails at its 257th entry, the fifth on that last page.
    std::vector<Bytes> exactly256 = many;
    exactly256[4] = Bytes(exactly256[4].begin(), exactly256[4].begin() + 3 * 4);
    exactly256[4].push_back(0xFF);

    // A list ends at 0xFF or at the end of the payload, and an incomplete record or entry there is
    // dropped without an error. A page count of 0 is treated like 1. An empty or missing further
    // page, however, makes the call fail.
    const StateCase cases[] = {
        {"no chips, one page", {{0x01, 0x00, 0xFF}}, true, 1, {}, {}},
        {"page count 0 with chips",
         {Page0(0, {Record("X", 1), Record("Y", 2)})},
         true,
         1,
         {"X", "Y"},
         {0, 0}},
        {"page 0 shorter than 3 bytes", {{0x01}}, true, 1, {}, {}},
        {"chip list without end marker",
         {Page0(2, {Record("A", 1)}, false), {0x00, 0x07, 0x08, 0xFF}},
         true,
         2,
         {"A"},
         {1}},
        {"record cut by the payload end",
         {[] {
             Bytes p = Page0(1, {Record("A", 1), Record("B", 2)}, false);
             // Leaves 33 of 34 bytes: the count, the zero byte, all of A and 15 of B's 16 bytes,
             // so B is not added.
             p.resize(p.size() - 1);
             return p;
         }()},
         true,
         1,
         {"A"},
         {0}},
        {"entry list without end marker, last entry cut",
         {Page0(2, {Record("A", 1)}), {0x00, 0x01, 0x02, 0x00, 0x03, 0x04, 0x00, 0x05}},
         true,
         2,
         {"A"},
         {2}},
        {"empty further page", {Page0(2, {Record("A", 1)}), {}}, false, 2, {"A"}, {0}},
        {"page 2 of 3 missing",
         {Page0(3, {Record("A", 1), Record("B", 2)}), {0x01, 0x09, 0x09, 0xFF}},
         false,
         3,
         {"A", "B"},
         {0, 1}},
        {"256 entries for one chip", exactly256, true, 5, {"BIG"}, {256}},
        {"257th entry for one chip", many, false, 5, {"BIG"}, {256}},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim.RemoveDevices();
        sim.ClearLog();
        devsim::Device device;
        device.statePages = c.pages;
        sim.AddDevice(device);
        CArray<CChip, CChip> chips;
        EXPECT_EQ(link->GetState(5, chips), c.ok);
        EXPECT_EQ(Sent(), PageRequests(c.requests));
        ASSERT_EQ(chips.GetSize(), static_cast<int>(c.chipNames.size()));
        for (int i = 0; i < chips.GetSize(); ++i) {
            EXPECT_EQ(chips[i].m_szName, c.chipNames[i]);
            EXPECT_EQ(chips[i].m_nPorts, c.portCounts[i]);
        }
    }
}

TEST_F(GetState, a_failed_page_keeps_what_came_before) {
    using devsim::FaultKind;
    devsim::Device device;
    device.statePages =
        devsim::BuildStatePages({{"AUDIO", 1, {{1, 2}}}, {"VIDEO", 2, {}}, {"TUNER", 3, {}}});
    // Page 2, with one entry for chip 2. The count in page 0 is then raised to 3, or GetState
    // would stop before asking for this page.
    device.statePages.push_back({0x02, 0x30, 0x31, 0xFF});
    device.statePages[0][0] = 3;
    sim.AddDevice(device);
    for (FaultKind kind : {FaultKind::Silent, FaultKind::WrongChecksum, FaultKind::CutShort}) {
        sim.ClearFaults();
        devsim::FaultRule rule{kind};
        // The first payload byte of a state request is its page number, so the fault strikes page
        // 2 only and pages 0 and 1 arrive intact.
        rule.firstPayloadByte = 2;
        sim.AddFault(rule);
        CArray<CChip, CChip> chips;
        EXPECT_FALSE(link->GetState(5, chips));
        ASSERT_EQ(chips.GetSize(), 3);
        EXPECT_EQ(chips[0].m_nPorts, 1);
        EXPECT_EQ(chips[0].m_Ports[0].m_nValue1, 1);
        // The entry for this chip was on the failed page, so nothing of that page may have been
        // taken over.
        EXPECT_EQ(chips[2].m_nPorts, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (link->ReadByte() >= 0) {
        }
    }
}

TEST_F(GetState, chip_index_beyond_the_array_throws_and_keeps_earlier_chips) {
    devsim::Device device;
    device.statePages = {Page0(2, {Record("ONE", 1)}), {0x00, 0x01, 0x01, 0x01, 0x02, 0x02, 0xFF}};
    sim.AddDevice(device);
    CArray<CChip, CChip> chips;
    // Index 1 is out of range for one chip. This leaves GetState as an exception, not as false, so
    // callers must be ready for both; the entry for chip 0 before it has already been stored.
    EXPECT_THROW(link->GetState(5, chips), CInvalidArgException);
    ASSERT_EQ(chips.GetSize(), 1);
    EXPECT_STREQ(chips[0].m_szName, "ONE");
    EXPECT_EQ(chips[0].m_nPorts, 1);
}

TEST_F(GetState, appends_after_existing_chips_and_indexes_the_array_from_0) {
    devsim::Device device;
    device.statePages = devsim::BuildStatePages({{"NEW", 9, {{4, 5}}}});
    sim.AddDevice(device);
    CArray<CChip, CChip> chips;
    const unsigned char oldRecord[16] = {'O', 'L', 'D'};
    chips.Add(CChip(oldRecord, 1));
    ASSERT_TRUE(link->GetState(5, chips));
    ASSERT_EQ(chips.GetSize(), 2);
    EXPECT_STREQ(chips[0].m_szName, "OLD");
    // The device's entry for its chip 0 lands on OLD, because indexes count from the start of the
    // array and not from the first chip added. To get ports matched to their own chips, a caller
    // has to pass an empty array.
    EXPECT_EQ(chips[0].m_nPorts, 1);
    EXPECT_EQ(chips[0].m_Ports[0].m_nValue1, 4);
    EXPECT_STREQ(chips[1].m_szName, "NEW");
    EXPECT_EQ(chips[1].m_nAttr, 9);
    EXPECT_EQ(chips[1].m_nPorts, 0);
}

}  // namespace
