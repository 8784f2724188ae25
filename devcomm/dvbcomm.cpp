// The packet link (request and reply frames, relay path) and the device queries
// built on it: information record, address change and the paged chip/port state.
#include <vtx/platform/app.h>
#include <vtx/telvaro.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include "cancel_check.h"

namespace {

constexpr int kStartByte = 0x71;
constexpr int kRelayCommand = 6;
constexpr unsigned int kMaxFrameLength = 255;  // what the length byte can count
constexpr int kDefaultQueryTimeoutMs = 500;
constexpr int kChangeAddrTimeoutMs = 10000;
constexpr unsigned char kListEnd = 0xFF;
constexpr unsigned char kCmdState = 1, kCmdInfo = 3, kCmdChangeAddr = 4;
constexpr int kMaxDrainMs = 2000;   // a line that never goes quiet is left to the purge
constexpr int kEchoGapMs = 100;     // a quiet gap this long ends a missing echo
constexpr int kCloseQuietMs = 100;  // quiet wanted before a line closes after a failed reply

// Whether an exchange that ended so may still have a reply (or its rest) on its way.
bool ReplyFailed(vtx::LinkError error) {
    switch (error) {
        case vtx::LinkError::NoReply:
        case vtx::LinkError::ShortReply:
        case vtx::LinkError::BadChecksum:
        case vtx::LinkError::ReplyTooLong:
        case vtx::LinkError::Collision:
            return true;
        default:
            return false;
    }
}

// The recovery wait of each link that has one. Kept beside the objects, not in them, so
// that the exported class keeps the layout hosts were built with.
std::mutex g_recoveryMutex;
std::unordered_map<const CDvbComm*, int> g_recoveryWaitMs;

// The calling thread's cancel check (vtx::SetCancelCheck).
thread_local vtx::CancelCheck t_cancelCheck = nullptr;
thread_local void* t_cancelContext = nullptr;

// Shows the host's wait cursor for the lifetime of the object.
class WaitCursorScope {
public:
    WaitCursorScope() : m_pApp(AfxGetApp()) {
        if (m_pApp) m_pApp->BeginWaitCursor();
    }
    ~WaitCursorScope() {
        if (m_pApp) m_pApp->EndWaitCursor();
    }
    WaitCursorScope(const WaitCursorScope&) = delete;
    WaitCursorScope& operator=(const WaitCursorScope&) = delete;

private:
    CWinApp* m_pApp;
};

}  // namespace

CDvbComm::CDvbComm(int port) : CComPort(port, 38400) {}

CDvbComm::CDvbComm(const std::string& path) : CComPort(path, 38400) {}

CDvbComm::~CDvbComm() {
    if (PortOk() && ReplyFailed(m_nLastError))
        DrainUntilQuiet(std::max(RecoveryWait(), kCloseQuietMs));
    SetRecoveryWait(0);
}

void CDvbComm::SetRecoveryWait(int ms) {
    std::lock_guard<std::mutex> lock(g_recoveryMutex);
    if (ms > 0)
        g_recoveryWaitMs[this] = ms < kMaxDrainMs ? ms : kMaxDrainMs;
    else
        g_recoveryWaitMs.erase(this);
}

int CDvbComm::RecoveryWait() const {
    std::lock_guard<std::mutex> lock(g_recoveryMutex);
    const auto it = g_recoveryWaitMs.find(this);
    return it == g_recoveryWaitMs.end() ? 0 : it->second;
}

#define VTX_CASE(type, name, text) \
    case vtx::type::name:          \
        return text;
#define VTX_LINK_PHRASE(name, value, token, phrase) VTX_CASE(LinkError, name, phrase)
#define VTX_LINK_TOKEN(name, value, token, phrase) VTX_CASE(LinkError, name, token)
#define VTX_JOB_PHRASE(name, value, token, phrase) VTX_CASE(JobError, name, phrase)
#define VTX_JOB_TOKEN(name, value, token, phrase) VTX_CASE(JobError, name, token)

const char* vtx::Describe(LinkError error) {
    switch (error) { VTX_LINK_ERRORS(VTX_LINK_PHRASE) }
    return "unknown error";
}

const char* vtx::Token(LinkError error) {
    switch (error) { VTX_LINK_ERRORS(VTX_LINK_TOKEN) }
    return "unknown";
}

const char* vtx::Describe(JobError error) {
    switch (error) { VTX_JOB_ERRORS(VTX_JOB_PHRASE) }
    return "unknown error";
}

const char* vtx::Token(JobError error) {
    switch (error) { VTX_JOB_ERRORS(VTX_JOB_TOKEN) }
    return "unknown";
}

#undef VTX_CASE
#undef VTX_LINK_PHRASE
#undef VTX_LINK_TOKEN
#undef VTX_JOB_PHRASE
#undef VTX_JOB_TOKEN

void vtx::SetCancelCheck(CancelCheck check, void* context) {
    t_cancelCheck = check;
    t_cancelContext = check ? context : nullptr;
}

void vtx::detail::CurrentCancelCheck(CancelCheck& check, void*& context) {
    check = t_cancelCheck;
    context = t_cancelContext;
}

bool CDvbComm::Cancelled() {
    if (!t_cancelCheck || !t_cancelCheck(t_cancelContext)) return false;
    m_nLastError = vtx::LinkError::Cancelled;
    return true;
}

void CDvbComm::SetQueryTimeout(int ms) { m_nQueryTimeoutMs = ms > 0 ? ms : kDefaultQueryTimeoutMs; }

bool CDvbComm::FitsFrame(unsigned int length) const {
    // Length byte counts hop pairs, address, command, payload and checksum.
    unsigned long long frame = 2ull * m_RelayPath.GetSize() + 3ull + length;
    return frame <= kMaxFrameLength;
}

bool CDvbComm::SendByte(int value) {
    WriteByte(value);
    return WriteFailures() == 0;
}

void CDvbComm::WritePack(unsigned char address, unsigned char command, void* data,
                         unsigned int length) {
    m_nLastError = vtx::LinkError::None;
    m_nLastReplyLength = 0;
    // A wrapped length byte would make the line unreadable for every device.
    m_bRequestUnsent = !PortOk() || !FitsFrame(length);
    if (m_bRequestUnsent) {
        Fail(PortOk() ? vtx::LinkError::RequestTooLong : vtx::LinkError::NoPort);
        return;
    }
    // A reply that came after its deadline must not answer this request. Only input
    // goes: the end of an earlier request may still be on its way out.
    if (m_bPurgeBeforeRequest) FlushInput();
    ClearWriteFailures();
    const int hops = m_RelayPath.GetSize();
    const auto* payload = static_cast<const unsigned char*>(data);
    // The frame as it goes out, kept for the comparison with its echo.
    std::array<unsigned char, 2 + kMaxFrameLength> frame{};
    size_t size = 0;
    frame[size++] = kStartByte;
    frame[size++] = static_cast<unsigned char>(length + 2 * hops + 3);
    // The hop added last is the first device on the line.
    for (int k = hops - 1; k >= 0; --k) {
        frame[size++] = m_RelayPath.GetAt(k);
        frame[size++] = kRelayCommand;
    }
    frame[size++] = address;
    frame[size++] = command;
    for (unsigned int i = 0; i < length; ++i) frame[size++] = payload[i];
    StartTxCrc();
    // The request stops at the first byte the line does not take: each further byte
    // would wait out the write bound again.
    bool sent = true;
    for (size_t i = 0; sent && i < size; ++i) sent = SendByte(frame[i]);
    if (sent) {
        frame[size] = static_cast<unsigned char>(GetTxCrc());
        sent = SendByte(frame[size++]);
    }
    if (!sent) {
        m_bRequestUnsent = true;
        Fail(vtx::LinkError::WriteFailed);
        return;
    }
    if (LocalEcho()) ReadEcho(frame.data(), size);
}

void CDvbComm::ReadEcho(const unsigned char* frame, size_t size) {
    // The echo does not count towards the reply's checksum (ReadPack starts afresh).
    // A USB adapter passes received bytes on in packets, up to its latency timer late:
    // the echo may pause that long, and is missing only after a longer quiet gap.
    bool same = true;
    size_t got = 0;
    CMyTimer quiet(kEchoGapMs);
    while (got < size) {
        const int echoed = ReadByte();
        if (echoed >= 0) {
            if (echoed != frame[got]) same = false;
            ++got;
            quiet = CMyTimer(kEchoGapMs);
        } else if (quiet.Elapse()) {
            // Nothing more came back: no reply is read for this request.
            m_bRequestUnsent = true;
            FailReply(vtx::LinkError::NoEcho);
            return;
        }
    }
    // Another sender spoiled the request on the bus. The reply, if one comes, is read
    // as usual to keep the line in step, and the exchange fails as a collision.
    if (!same) Fail(vtx::LinkError::Collision);
}

// Waits for the first byte of a reply until timeoutMs have passed, to the millisecond:
// the last wait is cut to what is left.
int CDvbComm::ReadLengthByte(int timeoutMs) {
    CMyTimer deadline(timeoutMs);
    int lengthByte;
    while ((lengthByte = ReadByteWithin(deadline.RemainingMs())) < 0) {
        if (deadline.Elapse()) {
            FailReply(vtx::LinkError::NoReply);
            return -1;
        }
    }
    return lengthByte;
}

bool CDvbComm::FailReply(vtx::LinkError error) {
    Fail(error);
    const int waitMs = RecoveryWait();
    if (waitMs > 0) DrainUntilQuiet(waitMs);
    return false;
}

int CDvbComm::DrainUntilQuiet(int quietMs) {
    if (!PortOk()) return 0;
    int dropped = 0;
    CMyTimer limit(kMaxDrainMs);
    CMyTimer quiet(quietMs);
    while (!limit.Elapse() && !quiet.Elapse()) {
        if (ReadByte() >= 0) {
            ++dropped;
            quiet = CMyTimer(quietMs);
        }
    }
    return dropped;
}

bool CDvbComm::ReadPack(void* buffer, unsigned int capacity, unsigned int& length, int timeoutMs) {
    if (m_bRequestUnsent) {
        // Nothing (or not all) went out, or its echo did not come back, so no reply is
        // read; WritePack said why.
        m_bRequestUnsent = false;
        return false;
    }
    if (!PortOk()) return Fail(vtx::LinkError::NoPort);
    if (m_nLastError != vtx::LinkError::Collision)
        return ReadReply(buffer, capacity, length, timeoutMs);
    // Whatever the reply to a collided request came to, the collision is the cause.
    ReadReply(buffer, capacity, length, timeoutMs);
    return Fail(vtx::LinkError::Collision);
}

bool CDvbComm::ReadReply(void* buffer, unsigned int capacity, unsigned int& length, int timeoutMs) {
    StartRxCrc();
    const int lengthByte = ReadLengthByte(timeoutMs);
    if (lengthByte < 0) return false;
    if (lengthByte == 0) {
        // Announces less than its own checksum byte: malformed.
        length = 0;
        return FailReply(vtx::LinkError::BadChecksum);
    }
    const unsigned int payload = static_cast<unsigned int>(lengthByte) - 1;
    length = payload;
    m_nLastReplyLength = payload;
    if (payload > capacity) {
        // Consume the rest of the rejected reply: payload, checksum, one byte per hop.
        const unsigned int rest = payload + 1 + static_cast<unsigned int>(m_RelayPath.GetSize());
        for (unsigned int i = 0; i < rest; ++i) ReadByte();
        return FailReply(vtx::LinkError::ReplyTooLong);
    }
    if (!ReadBuf(static_cast<unsigned char*>(buffer), static_cast<int>(payload)))
        return FailReply(vtx::LinkError::ShortReply);
    const int expected = GetRxCrc();
    const int checksum = ReadByte();
    if (checksum < 0) return FailReply(vtx::LinkError::ShortReply);
    if (checksum != expected) return FailReply(vtx::LinkError::BadChecksum);
    // A success answers the question "what did the last exchange come to" afresh.
    m_nLastError = vtx::LinkError::None;
    return true;
}

void CDvbComm::RelayThrough(int hop) {
    if (hop < 0)
        m_RelayPath.SetSize(0, -1);
    else
        m_RelayPath.SetAtGrow(m_RelayPath.GetSize(), static_cast<unsigned char>(hop & 0xFF));
}

bool CDvbComm::GetInfo(int address, RP_GETINFO* info) {
    if (!info) return Fail(vtx::LinkError::BadArgument);
    WritePack(static_cast<unsigned char>(address), kCmdInfo, nullptr, 0);
    unsigned int length = 0;
    if (!ReadPack(info, sizeof(RP_GETINFO), length, m_nQueryTimeoutMs)) return false;
    // A bare acknowledgement carries no record.
    return length != 0 || Fail(vtx::LinkError::Refused);
}

bool CDvbComm::ChangeAddr(int oldAddress, int newAddress) {
    WaitCursorScope cursor;
    unsigned char request = static_cast<unsigned char>(newAddress);
    // Without a port, or with a request that cannot be framed, the loop would only
    // spin for 10 s.
    if (!PortOk()) return Fail(vtx::LinkError::NoPort);
    if (!FitsFrame(sizeof request)) return Fail(vtx::LinkError::RequestTooLong);
    CMyTimer deadline(kChangeAddrTimeoutMs);
    while (!deadline.Elapse()) {
        if (Cancelled()) return false;
        WritePack(static_cast<unsigned char>(oldAddress), kCmdChangeAddr, &request, 1);
        unsigned char reply = 0;
        unsigned int length = 0;
        if (ReadPack(&reply, 1, length, m_nQueryTimeoutMs)) {
            if (length == 1) return true;
            Fail(vtx::LinkError::Refused);  // not the one-byte answer; try again
        }
        // A line that does not take a request fails at once every time: stop.
        if (m_nLastError == vtx::LinkError::WriteFailed) return false;
    }
    return false;
}

bool CDvbComm::GetState(int address, CArray<CChip, CChip>& chips) {
    const unsigned char device = static_cast<unsigned char>(address);
    const unsigned int kRecordSize = 16, kEntrySize = 3;

    unsigned char page = 0;
    std::array<unsigned char, 498> first{};
    unsigned int length = 0;
    WritePack(device, kCmdState, &page, 1);
    if (!ReadPack(first.data(), first.size(), length, m_nQueryTimeoutMs)) return false;
    if (length == 0) return Fail(vtx::LinkError::Refused);
    // Chip records from offset 2 up to the end marker; a record that would run past
    // the payload ends the list.
    for (unsigned int at = 2; at + kRecordSize <= length && first[at] != kListEnd;
         at += kRecordSize) {
        CChip chip(&first[at], first[at + 15]);
        chips.Add(chip);
    }

    const unsigned int pages = first[0];
    std::array<unsigned char, 255> entries{};
    for (unsigned int p = 1; p < pages; ++p) {
        if (Cancelled()) return false;
        page = static_cast<unsigned char>(p);
        WritePack(device, kCmdState, &page, 1);
        if (!ReadPack(entries.data(), entries.size(), length, m_nQueryTimeoutMs)) return false;
        if (length == 0) return Fail(vtx::LinkError::Refused);
        for (unsigned int at = 0; at + kEntrySize <= length && entries[at] != kListEnd;
             at += kEntrySize) {
            CChipPort port(entries[at + 1], entries[at + 2]);
            // Range-checked: an index beyond the array throws CInvalidArgException.
            if (!chips[entries[at]].AddPort(port))  // a 257th entry
                return Fail(vtx::LinkError::Refused);
        }
    }
    return true;
}
