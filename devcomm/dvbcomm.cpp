// The packet link (request and reply frames, relay path) and the device queries
// built on it: information record, address change and the paged chip/port state.
#include <vtx/platform/app.h>
#include <vtx/telvaro.h>

#include <array>

namespace {

constexpr int kStartByte = 0x71;
constexpr int kRelayCommand = 6;
constexpr unsigned int kMaxFrameLength = 255;  // what the length byte can count
constexpr int kDefaultQueryTimeoutMs = 500;
constexpr int kChangeAddrTimeoutMs = 10000;
constexpr unsigned char kListEnd = 0xFF;
constexpr unsigned char kCmdState = 1, kCmdInfo = 3, kCmdChangeAddr = 4;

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

CDvbComm::~CDvbComm() = default;

const char* vtx::Describe(LinkError error) {
    switch (error) {
        case LinkError::None:
            return "no error";
        case LinkError::NoPort:
            return "port not open";
        case LinkError::RequestTooLong:
            return "request too long for the relay path";
        case LinkError::WriteFailed:
            return "request could not be written";
        case LinkError::NoReply:
            return "no reply";
        case LinkError::ShortReply:
            return "reply cut short";
        case LinkError::BadChecksum:
            return "bad checksum";
        case LinkError::ReplyTooLong:
            return "reply too long";
        case LinkError::Refused:
            return "refused by the device";
        case LinkError::BadArgument:
            return "argument out of range";
        case LinkError::Cancelled:
            return "cancelled";
    }
    return "unknown error";
}

void vtx::SetCancelCheck(CancelCheck check, void* context) {
    t_cancelCheck = check;
    t_cancelContext = check ? context : nullptr;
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
    // A reply that came after its deadline must not answer this request.
    if (m_bPurgeBeforeRequest) Flush();
    ClearWriteFailures();
    const int hops = m_RelayPath.GetSize();
    StartTxCrc();
    WriteByte(kStartByte);
    WriteByte(static_cast<int>(length) + 2 * hops + 3);
    // The hop added last is the first device on the line.
    for (int k = hops - 1; k >= 0; --k) {
        WriteByte(m_RelayPath.GetAt(k));
        WriteByte(kRelayCommand);
    }
    WriteByte(address);
    WriteByte(command);
    WriteBuf(static_cast<unsigned char*>(data), static_cast<int>(length));
    WriteByte(GetTxCrc());
    if (WriteFailures() > 0) {
        m_bRequestUnsent = true;
        Fail(vtx::LinkError::WriteFailed);
    }
}

int CDvbComm::ReadLengthByte(int timeoutMs) {
    CMyTimer deadline(timeoutMs);
    int lengthByte;
    while ((lengthByte = ReadByte()) < 0) {
        if (deadline.Elapse()) {
            Fail(vtx::LinkError::NoReply);
            return -1;
        }
    }
    return lengthByte;
}

bool CDvbComm::ReadPack(void* buffer, unsigned int capacity, unsigned int& length, int timeoutMs) {
    if (m_bRequestUnsent) {
        // Nothing (or not all) went out, so no reply can come; WritePack said why.
        m_bRequestUnsent = false;
        return false;
    }
    if (!PortOk()) return Fail(vtx::LinkError::NoPort);
    StartRxCrc();
    const int lengthByte = ReadLengthByte(timeoutMs);
    if (lengthByte < 0) return false;
    if (lengthByte == 0) {
        // Announces less than its own checksum byte: malformed, nothing to drain.
        length = 0;
        return Fail(vtx::LinkError::BadChecksum);
    }
    const unsigned int payload = static_cast<unsigned int>(lengthByte) - 1;
    length = payload;
    m_nLastReplyLength = payload;
    if (payload > capacity) {
        // Consume the rest of the rejected reply: payload, checksum, one byte per hop.
        const unsigned int rest = payload + 1 + static_cast<unsigned int>(m_RelayPath.GetSize());
        for (unsigned int i = 0; i < rest; ++i) ReadByte();
        return Fail(vtx::LinkError::ReplyTooLong);
    }
    if (!ReadBuf(static_cast<unsigned char*>(buffer), static_cast<int>(payload)))
        return Fail(vtx::LinkError::ShortReply);
    const int expected = GetRxCrc();
    const int checksum = ReadByte();
    if (checksum < 0) return Fail(vtx::LinkError::ShortReply);
    if (checksum != expected) return Fail(vtx::LinkError::BadChecksum);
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
