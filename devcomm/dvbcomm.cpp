// The packet link (request and reply frames, relay path) and the device queries
// built on it: information record, address change and the paged chip/port state.
#include <array>

#include "platform/app.h"
#include "telvaro.h"

namespace {

constexpr int kStartByte = 0x71;
constexpr int kRelayCommand = 6;
constexpr unsigned int kMaxFrameLength = 255;  // what the length byte can count
constexpr int kReplyTimeoutMs = 500;
constexpr int kChangeAddrTimeoutMs = 10000;
constexpr unsigned char kListEnd = 0xFF;
constexpr unsigned char kCmdState = 1, kCmdInfo = 3, kCmdChangeAddr = 4;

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

bool CDvbComm::FitsFrame(unsigned int length) const {
    // Length byte counts hop pairs, address, command, payload and checksum.
    unsigned long long frame = 2ull * m_RelayPath.GetSize() + 3ull + length;
    return frame <= kMaxFrameLength;
}

void CDvbComm::WritePack(unsigned char address, unsigned char command, void* data,
                         unsigned int length) {
    // A wrapped length byte would make the line unreadable for every device.
    m_bRequestUnsent = !FitsFrame(length);
    if (m_bRequestUnsent) return;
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
}

bool CDvbComm::ReadPack(void* buffer, unsigned int capacity, unsigned int& length, int timeoutMs) {
    if (m_bRequestUnsent) {
        // Nothing went out, so no reply can come.
        m_bRequestUnsent = false;
        return false;
    }
    StartRxCrc();
    CMyTimer deadline(timeoutMs);
    int lengthByte;
    while ((lengthByte = ReadByte()) < 0) {
        if (deadline.Elapse()) return false;
    }
    if (lengthByte == 0) {
        // Announces less than its own checksum byte: malformed, nothing to drain.
        length = 0;
        return false;
    }
    const unsigned int payload = static_cast<unsigned int>(lengthByte) - 1;
    length = payload;
    if (payload > capacity) {
        // Consume the rest of the rejected reply: payload, checksum, one byte per hop.
        const unsigned int rest = payload + 1 + static_cast<unsigned int>(m_RelayPath.GetSize());
        for (unsigned int i = 0; i < rest; ++i) ReadByte();
        return false;
    }
    if (!ReadBuf(static_cast<unsigned char*>(buffer), static_cast<int>(payload))) return false;
    const int expected = GetRxCrc();
    return ReadByte() == expected;
}

void CDvbComm::RelayThrough(int hop) {
    if (hop < 0)
        m_RelayPath.SetSize(0, -1);
    else
        m_RelayPath.SetAtGrow(m_RelayPath.GetSize(), static_cast<unsigned char>(hop & 0xFF));
}

bool CDvbComm::GetInfo(int address, RP_GETINFO* info) {
    if (!info) return false;
    WritePack(static_cast<unsigned char>(address), kCmdInfo, nullptr, 0);
    unsigned int length = 0;
    return ReadPack(info, sizeof(RP_GETINFO), length, kReplyTimeoutMs) && length != 0;
}

bool CDvbComm::ChangeAddr(int oldAddress, int newAddress) {
    WaitCursorScope cursor;
    unsigned char request = static_cast<unsigned char>(newAddress);
    // A request that cannot be framed would only make the loop spin for 10 s.
    if (!FitsFrame(sizeof request)) return false;
    CMyTimer deadline(kChangeAddrTimeoutMs);
    while (!deadline.Elapse()) {
        WritePack(static_cast<unsigned char>(oldAddress), kCmdChangeAddr, &request, 1);
        unsigned char reply = 0;
        unsigned int length = 0;
        if (ReadPack(&reply, 1, length, kReplyTimeoutMs) && length == 1) return true;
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
    if (!ReadPack(first.data(), first.size(), length, kReplyTimeoutMs) || length == 0) return false;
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
        page = static_cast<unsigned char>(p);
        WritePack(device, kCmdState, &page, 1);
        if (!ReadPack(entries.data(), entries.size(), length, kReplyTimeoutMs) || length == 0)
            return false;
        for (unsigned int at = 0; at + kEntrySize <= length && entries[at] != kListEnd;
             at += kEntrySize) {
            CChipPort port(entries[at + 1], entries[at + 2]);
            // Range-checked: an index beyond the array throws CInvalidArgException.
            if (!chips[entries[at]].AddPort(port)) return false;  // a 257th entry
        }
    }
    return true;
}
