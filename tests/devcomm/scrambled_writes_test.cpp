// Scrambled flash and EEPROM writes: the bytes on the line, the stream positions and
// the refusals, against scripted replies on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pgm_probe.h"
#include "programming_mode.h"
#include "pty_pair.h"

namespace {

using devsim::ProgramInfoRecord;
using pgmtest::ParseFrames;
using pgmtest::ProbePgmComm;
using pgmtest::ReplyFrame;
using pgmtest::SentFrame;

// The tests queue these replies on the line before the call that will read them. ReplyFrame wraps
// a payload into a frame. kBareAck is written out raw because it carries no payload, and a write
// must not take it for a status of 1.
const std::vector<uint8_t> kStatusOk = ReplyFrame({1});
const std::vector<uint8_t> kStatusZero = ReplyFrame({0});
const std::vector<uint8_t> kBareAck = {0x01, 0x01};
const std::vector<uint8_t> kTwoBytes = ReplyFrame({1, 1});

// The generator `count` steps after a restart.
CRng StreamAfter(int count) {
    // Expected positions come from a separate generator started at the same seed, so a library
    // that draws a byte too many or too few cannot agree with it.
    CRng rng;
    rng.Init(SCRAMBLE_SEED);
    for (int i = 0; i < count; ++i) rng.Next();
    return rng;
}

bool SamePosition(const CRng& a, const CRng& b) {
    // Both fields count: the counter steps modulo 256, so it has the same value again after 256
    // draws while the state has moved on.
    return a.m_nState == b.m_nState && a.m_nCounter == b.m_nCounter;
}

std::vector<uint8_t> Pattern(int size, int salt) {
    // The factor 7 is odd, so values repeat only after 256 bytes and a shifted or swapped byte
    // shows up. Pattern(32, 3) starts 3, 10, 17. A size of 0 gives an empty vector.
    std::vector<uint8_t> data(static_cast<size_t>(size));
    for (int i = 0; i < size; ++i)
        data[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + salt);
    return data;
}

// No simulated device runs here. A test queues the replies on the pty master, makes the call on
// m_pgm, then reads back what was sent and undoes the scrambling with its own generator.
class ScrambledWrites : public ::testing::Test {
protected:
    static constexpr int kPort = 61;

    ScrambledWrites() {
        // The path must be registered first, because constructing the ProbePgmComm opens the port.
        SetComPortPath(kPort, m_pty.slavePath().c_str());
        m_pgm = std::make_unique<ProbePgmComm>(kPort);
    }
    ~ScrambledWrites() override {
        // The connection goes before its port path is withdrawn, the reverse of the setup order.
        m_pgm.reset();
        SetComPortPath(kPort, nullptr);
    }

    // A real command-8 exchange: the reply waits on the line, then the request is taken off.
    void Connect(const std::vector<uint8_t>& record) {
        // Queuing the reply ahead works because input is purged before a request only after
        // SetPurgeBeforeRequest(true), which this fixture leaves alone. Taking the request off the
        // line here means that a later Sent() shows only the frames of the write under test.
        m_pty.Write(ReplyFrame(record));
        ASSERT_TRUE(m_pgm->PrgInfo());
        const std::vector<SentFrame> sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].command, 8);
    }
    void SetHops(int hops) {
        // A hop of -1 empties the path; the loop then adds hops 9, 10 and so on. SetHops(0)
        // therefore restores a direct line.
        m_pgm->RelayThrough(-1);
        for (int i = 0; i < hops; ++i) m_pgm->RelayThrough(9 + i);
    }
    // Reading takes the frames off the line, so a test calls this once after a write and keeps the
    // result.
    std::vector<SentFrame> Sent() { return ParseFrames(m_pty.ReadAvailable(60)); }

    testsupport::PtyPair m_pty;
    std::unique_ptr<ProbePgmComm> m_pgm;
};

TEST_F(ScrambledWrites, scramble_follows_the_stream_and_restarting_undoes_it) {
    const std::vector<uint8_t> original = Pattern(32, 3);
    std::vector<uint8_t> buf = original;
    m_pgm->ResetScrambling();
    m_pgm->Scramble(buf.data(), 32);
    // Without this check a Scramble that did nothing would pass the round trip below. Scrambling
    // is an XOR with the stream, so the same bytes applied twice from the same start cancel out.
    EXPECT_NE(buf, original);
    m_pgm->ResetScrambling();
    m_pgm->Scramble(buf.data(), 32);
    EXPECT_EQ(buf, original);

    // A length of 0 (or below) neither changes the data nor moves the stream.
    m_pgm->ResetScrambling();
    m_pgm->Scramble(buf.data(), 0);
    m_pgm->Scramble(buf.data(), -3);
    EXPECT_EQ(buf, original);
    EXPECT_TRUE(SamePosition(m_pgm->Stream(), StreamAfter(0)));

    // Five scrambled bytes, then the sixth byte of the stream.
    CRng reference = StreamAfter(0);
    m_pgm->Scramble(buf.data(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(buf[static_cast<size_t>(i)],
                  original[static_cast<size_t>(i)] ^ static_cast<uint8_t>(reference.Next()));
    // NextSeqByte draws from the same stream as Scramble: both sides have used five bytes, so both
    // give the sixth.
    EXPECT_EQ(m_pgm->NextSeqByte(), reference.Next());
}

TEST_F(ScrambledWrites, eeprom_write_sends_three_scrambled_bytes) {
    Connect(ProgramInfoRecord(64, 4, 0x2000));
    m_pty.Write(kStatusOk);
    // The address lies below the recorded size of 0x2000 and has two different bytes, which shows
    // their order. The value 0x1AB does not fit a byte; only its low part, 0xAB, goes out.
    EXPECT_TRUE(m_pgm->WriteEeprom(0x1234, 0x1AB));
    const std::vector<SentFrame> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].checksumOk);
    EXPECT_EQ(sent[0].address, 254);
    EXPECT_EQ(sent[0].command, 10);
    CRng reference = StreamAfter(0);
    std::vector<uint8_t> plain = sent[0].payload;
    for (uint8_t& b : plain) b ^= static_cast<uint8_t>(reference.Next());
    EXPECT_EQ(plain, (std::vector<uint8_t>{0x34, 0x12, 0xAB}));
    EXPECT_TRUE(SamePosition(m_pgm->Stream(), StreamAfter(3)));
}

TEST_F(ScrambledWrites, pages_go_out_in_one_or_two_packets_in_line_order) {
    struct Case {
        int pageSize;
        int page;
        int hops;
        std::vector<size_t> packets;
    };
    // The stream of bytes is the page number (2) plus the page. The first packet holds at most 202
    // of them, the second the rest: 256 + 2 = 258 gives 202 and 56. Page 0x0102 gives the number a
    // nonzero high byte, and a page size of 0 still sends the number.
    const Case cases[] = {
        {0, 0, 0, {2}},         {200, 1, 0, {202}},           {201, 2, 0, {202, 1}},
        {256, 3, 0, {202, 56}}, {452, 0x0102, 0, {202, 252}}, {450, 1, 1, {202, 250}},
        {64, 5, 2, {66}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("page size " + std::to_string(c.pageSize) + ", hops " +
                     std::to_string(c.hops));
        Connect(ProgramInfoRecord(static_cast<unsigned>(c.pageSize), 0x200, 16));
        SetHops(c.hops);
        const std::vector<uint8_t> page = Pattern(c.pageSize, c.pageSize);
        std::vector<uint8_t> buffer = page;
        // Each packet waits for its own status, so a split page needs two.
        for (size_t i = 0; i < c.packets.size(); ++i) m_pty.Write(kStatusOk);

        EXPECT_TRUE(m_pgm->WriteFlashPage(c.page, buffer.data()));
        // The pointer is not const, so scrambling in place would compile and would spoil the page
        // for a retry.
        EXPECT_EQ(buffer, page) << "the caller's page must stay as it was";

        const std::vector<SentFrame> sent = Sent();
        ASSERT_EQ(sent.size(), c.packets.size());
        std::vector<uint8_t> line;
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_TRUE(sent[i].checksumOk);
            EXPECT_EQ(sent[i].hops.size(), static_cast<size_t>(c.hops));
            EXPECT_EQ(sent[i].address, 254);
            EXPECT_EQ(sent[i].command, 9);
            EXPECT_EQ(sent[i].payload.size(), c.packets[i]);
            line.insert(line.end(), sent[i].payload.begin(), sent[i].payload.end());
        }
        // One generator undoes the joined payloads: the stream runs on from the first packet into
        // the second without a restart.
        CRng reference = StreamAfter(0);
        for (uint8_t& b : line) b ^= static_cast<uint8_t>(reference.Next());
        std::vector<uint8_t> expected{static_cast<uint8_t>(c.page),
                                      static_cast<uint8_t>(c.page >> 8)};
        expected.insert(expected.end(), page.begin(), page.end());
        EXPECT_EQ(line, expected);
        // Every case counts from zero again, so the stream has to be restarted somewhere between
        // one case's write and the next one's.
        EXPECT_TRUE(SamePosition(m_pgm->Stream(), StreamAfter(c.pageSize + 2)));
        // The next case's Connect has to go out on a direct line.
        SetHops(0);
    }
}

TEST_F(ScrambledWrites, refused_writes_send_nothing_and_leave_the_stream) {
    struct Case {
        const char* what;
        std::vector<uint8_t> record;
        int hops;
        std::function<bool(ProbePgmComm&, unsigned char*)> call;
        vtx::LinkError kind = vtx::LinkError::BadArgument;
    };
    // The length byte covers two bytes per hop, address, command, payload and checksum, which
    // leaves 252 - 2 * hops for the payload. Page 453 needs a second packet of 253, 26 hops leave
    // 200 for a packet of 202, and 125 hops leave 2 for the 3 bytes of an EEPROM write. The value
    // -65536 would become a valid 0 if it were cut to 16 bits before the range check.
    const Case cases[] = {
        {"page equal to the page count", ProgramInfoRecord(64, 4, 16), 0,
         [](ProbePgmComm& p, unsigned char* d) { return p.WriteFlashPage(4, d); }},
        {"negative page", ProgramInfoRecord(64, 4, 16), 0,
         [](ProbePgmComm& p, unsigned char* d) { return p.WriteFlashPage(-1, d); }},
        {"negative page with low 16 bits 0", ProgramInfoRecord(64, 4, 16), 0,
         [](ProbePgmComm& p, unsigned char* d) { return p.WriteFlashPage(-65536, d); }},
        {"EEPROM address equal to the size", ProgramInfoRecord(64, 4, 16), 0,
         [](ProbePgmComm& p, unsigned char*) { return p.WriteEeprom(16, 1); }},
        {"negative EEPROM address", ProgramInfoRecord(64, 4, 16), 0,
         [](ProbePgmComm& p, unsigned char*) { return p.WriteEeprom(-1, 1); }},
        {"negative EEPROM address with low 16 bits 0", ProgramInfoRecord(64, 4, 16), 0,
         [](ProbePgmComm& p, unsigned char*) { return p.WriteEeprom(-65536, 1); }},
        {"page of 453 bytes on a direct line", ProgramInfoRecord(453, 4, 16), 0,
         [](ProbePgmComm& p, unsigned char* d) { return p.WriteFlashPage(0, d); },
         vtx::LinkError::RequestTooLong},
        {"page of 451 bytes through one hop", ProgramInfoRecord(451, 4, 16), 1,
         [](ProbePgmComm& p, unsigned char* d) { return p.WriteFlashPage(0, d); },
         vtx::LinkError::RequestTooLong},
        {"202-byte packet through 26 hops", ProgramInfoRecord(200, 4, 16), 26,
         [](ProbePgmComm& p, unsigned char* d) { return p.WriteFlashPage(0, d); },
         vtx::LinkError::RequestTooLong},
        {"EEPROM write through 125 hops", ProgramInfoRecord(64, 4, 16), 125,
         [](ProbePgmComm& p, unsigned char*) { return p.WriteEeprom(0, 1); },
         vtx::LinkError::RequestTooLong},
    };
    std::vector<uint8_t> data = Pattern(512, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connect(c.record);
        SetHops(c.hops);
        EXPECT_FALSE(c.call(*m_pgm, data.data()));
        EXPECT_EQ(m_pgm->LastError(), c.kind);
        EXPECT_TRUE(m_pty.ReadAvailable(60).empty());
        // A refused write must not use up stream bytes: the receiver never sees them, and the next
        // write would be scrambled from a position it does not expect.
        EXPECT_TRUE(SamePosition(m_pgm->Stream(), StreamAfter(0)));
        SetHops(0);
    }
}

// CanWritePage answers with the rule the write itself applies, for whole pages (up to
// 200 bytes) and split pages, at the edges of what a relay path leaves room for.
TEST_F(ScrambledWrites, can_write_page_agrees_with_the_write_itself) {
    struct Case {
        int pageSize, hops;
    };
    // The pairs sit on both sides of a limit. With 25 hops 202 payload bytes fit, with 26 only
    // 200; a 64-byte page needs 66, which 93 hops just allow and 94 do not.
    const Case cases[] = {{200, 25}, {200, 26}, {201, 25}, {201, 26}, {256, 0}, {256, 26},
                          {452, 0},  {453, 0},  {450, 1},  {451, 1},  {64, 93}, {64, 94}};
    const std::vector<uint8_t> page = Pattern(512, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pageSize) + " bytes through " + std::to_string(c.hops));
        Connect(ProgramInfoRecord(static_cast<unsigned>(c.pageSize), 4, 16));
        SetHops(c.hops);
        const bool can = m_pgm->CanWritePage(c.pageSize);
        // Status replies only where a write may go out: a refused one sends nothing and
        // must leave nothing on the line for the next case.
        if (can) m_pty.Write(kStatusOk);
        if (can && c.pageSize > 200) m_pty.Write(kStatusOk);
        std::vector<uint8_t> buffer = page;
        EXPECT_EQ(m_pgm->WriteFlashPage(0, buffer.data()), can);
        EXPECT_EQ(m_pgm->LastError(), can ? vtx::LinkError::None : vtx::LinkError::RequestTooLong);
        EXPECT_EQ(Sent().size(), can ? (c.pageSize > 200 ? 2u : 1u) : 0u);
        SetHops(0);
    }
    // A negative size is refused even on a direct line.
    EXPECT_FALSE(m_pgm->CanWritePage(-1));
}

TEST_F(ScrambledWrites, writes_before_any_record_are_refused) {
    std::vector<uint8_t> data = Pattern(256, 2);
    EXPECT_EQ(m_pgm->FlashPageSize(), 0);
    EXPECT_EQ(m_pgm->FlashPages(), 0);
    // With no record the page count and EEPROM size are 0, so even page 0 and address 0 are out of
    // range.
    EXPECT_FALSE(m_pgm->WriteFlashPage(0, data.data()));
    EXPECT_FALSE(m_pgm->WriteEeprom(0, 1));
    EXPECT_TRUE(m_pty.ReadAvailable(60).empty());
}

TEST_F(ScrambledWrites, status_replies_decide_the_result) {
    struct Case {
        const char* what;
        int pageSize;  // 0: an EEPROM write
        std::vector<std::vector<uint8_t>> replies;
        bool result;
        size_t frames;
        int streamBytes;
        vtx::LinkError kind;
    };
    // For a split page the first status may be 0 and only the last one decides, but the first
    // reply must still carry a status byte: a bare acknowledgement or silence ends the write after
    // 202 bytes. The stream count covers everything sent, also when the device refuses it: 64 + 2
    // = 66, 256 + 2 = 258.
    const Case cases[] = {
        {"page, status 1", 64, {kStatusOk}, true, 1, 66, vtx::LinkError::None},
        {"page, status 0", 64, {kStatusZero}, false, 1, 66, vtx::LinkError::Refused},
        {"page, bare acknowledgement", 64, {kBareAck}, false, 1, 66, vtx::LinkError::Refused},
        {"page, two payload bytes", 64, {kTwoBytes}, false, 1, 66, vtx::LinkError::ReplyTooLong},
        {"EEPROM, status 0", 0, {kStatusZero}, false, 1, 3, vtx::LinkError::Refused},
        {"EEPROM, bare acknowledgement", 0, {kBareAck}, false, 1, 3, vtx::LinkError::Refused},
        {"split page, first status 0, last 1",
         256,
         {kStatusZero, kStatusOk},
         true,
         2,
         258,
         vtx::LinkError::None},
        {"split page, first 1, last 0",
         256,
         {kStatusOk, kStatusZero},
         false,
         2,
         258,
         vtx::LinkError::Refused},
        {"split page, first a bare acknowledgement",
         256,
         {kBareAck},
         false,
         1,
         202,
         vtx::LinkError::Refused},
        {"split page, first unanswered", 256, {}, false, 1, 202, vtx::LinkError::NoReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // EEPROM cases have page size 0 in the table, so they get a record with 64-byte pages
        // instead.
        Connect(ProgramInfoRecord(c.pageSize ? static_cast<unsigned>(c.pageSize) : 64, 8, 16));
        const std::vector<uint8_t> page = Pattern(256, 9);
        std::vector<uint8_t> buffer = page;
        // Only replies that the write will read are queued; one left over would be taken by the
        // next case's Connect as its answer.
        for (const std::vector<uint8_t>& reply : c.replies) m_pty.Write(reply);
        const auto start = std::chrono::steady_clock::now();
        const bool result =
            c.pageSize ? m_pgm->WriteFlashPage(1, buffer.data()) : m_pgm->WriteEeprom(1, 0x5A);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(m_pgm->LastError(), c.kind) << vtx::Describe(m_pgm->LastError());
        EXPECT_EQ(Sent().size(), c.frames);
        EXPECT_EQ(buffer, page);
        EXPECT_TRUE(SamePosition(m_pgm->Stream(), StreamAfter(c.streamBytes)));
        // With nothing queued the write must have waited out its reply time, at least 3 s, rather
        // than failed early.
        if (c.replies.empty()) {
            EXPECT_GE(elapsed, std::chrono::milliseconds(3000));
        }
    }
}

}  // namespace
