// CPgmComm: programming mode over the packet link (commands 7 to 11) and the
// scrambled flash and EEPROM writes.
#include <vtx/pgmcomm.h>

#include <cstring>

#include "platform/sleep.h"

namespace {
const unsigned char kProgAddress = 254;    // every device in programming mode answers here
const unsigned char kDirectAddress = 255;  // the device on a direct line, whatever its address
const unsigned char kCmdToProg = 7;
const unsigned char kCmdPrgInfo = 8;
const unsigned char kCmdFlashPage = 9;
const unsigned char kCmdEeprom = 10;
const unsigned char kCmdToWork = 11;
const int kReplyMs = 500;
const int kWriteReplyMs = 3000;
const int kConnectMs = 5000;
const int kFirstPacketData = 200;  // page bytes in the first packet of a split page
const int kMaxPayload = 252;       // largest request payload without relay hops
}  // namespace

CPgmComm::CPgmComm(int port) : CDvbComm(port) {}

CPgmComm::CPgmComm(const std::string& path) : CDvbComm(path) {}

CPgmComm::~CPgmComm() {
    if (m_bConnectOk) EndConnection();
}

bool CPgmComm::ConnectDirect(bool pulseDtr, RP_GETINFO* info) {
    // With a relay path too long for even an empty request nothing can be sent, and
    // polling command 8 would only spin until the deadline.
    if (!PortOk()) return Fail(vtx::LinkError::NoPort);
    if (!FitsFrame(0)) return Fail(vtx::LinkError::RequestTooLong);
    RP_GETINFO scratch{};
    GetInfo(kDirectAddress, info ? info : &scratch);
    if (pulseDtr) {
        // A port that cannot set DTR gives no pulse: a device that then answers would
        // be one already in its loader, not one reset into it.
        const int failures = LineFailures();
        Dtr(true);
        if (LineFailures() != failures) {
            Dtr(false);
            return Fail(vtx::LinkError::DtrFailed);
        }
        platform::SleepMs(500);
        Flush();
        Dtr(false);
        // The pulse resets the device into its loader.
        m_bInLoader = true;
        platform::SleepMs(100);
    } else {
        ToProg(kDirectAddress);
    }
    CMyTimer deadline(kConnectMs);
    for (;;) {
        if (Cancelled()) return false;
        WritePack(kProgAddress, kCmdPrgInfo, nullptr, 0);
        if (ReadPrgInfo()) {
            ResetScrambling();
            m_bConnectOk = true;
            return true;
        }
        // A line that does not take a request fails at once every time: stop.
        if (LastError() == vtx::LinkError::WriteFailed || deadline.Elapse()) return false;
    }
}

bool CPgmComm::ConnectRelay(int hop, int address, RP_GETINFO* info) {
    if (!PortOk()) return Fail(vtx::LinkError::NoPort);
    RelayThrough(hop);
    RP_GETINFO scratch{};
    if (!info) info = &scratch;
    if (!GetInfo(address, info)) info->status = 254;
    if (!ToProg(address)) return false;
    if (!PrgInfo()) return false;
    m_bConnectOk = true;
    return true;
}

bool CPgmComm::Disconnect() {
    EndConnection();
    return true;
}

void CPgmComm::Detach() {
    RelayThrough(-1);
    m_bConnectOk = false;
}

void CPgmComm::EndConnection() {
    WritePack(kProgAddress, kCmdToWork, nullptr, 0);
    unsigned int length = 0;
    if (ReadPack(nullptr, 0, length, kReplyMs)) m_bInLoader = false;
    RelayThrough(-1);
    m_bConnectOk = false;
}

bool CPgmComm::ToProg(int address) {
    WritePack(static_cast<unsigned char>(address), kCmdToProg, nullptr, 0);
    unsigned int length = 0;
    if (!ReadPack(nullptr, 0, length, kReplyMs)) return false;
    if (length != 0) return Fail(vtx::LinkError::Refused);
    m_bInLoader = true;
    platform::SleepMs(1000);
    return true;
}

bool CPgmComm::PrgInfo() {
    WritePack(kProgAddress, kCmdPrgInfo, nullptr, 0);
    if (!ReadPrgInfo()) return false;
    ResetScrambling();
    return true;
}

bool CPgmComm::ToWork() {
    WritePack(kProgAddress, kCmdToWork, nullptr, 0);
    unsigned int length = 0;
    if (!ReadPack(nullptr, 0, length, kReplyMs)) return false;
    m_bInLoader = false;
    return true;
}

bool CPgmComm::ReadPrgInfo() {
    // Read into a record of its own: a short reply must not overwrite the geometry
    // that bounds every later write.
    RP_PRGINFO reply{};
    unsigned int length = 0;
    if (!ReadPack(reply.bytes, sizeof reply.bytes, length, kReplyMs)) return false;
    // Only a device in programming mode answers command 8 at 254.
    m_bInLoader = true;
    if (length != sizeof reply.bytes) return Fail(vtx::LinkError::Refused);
    m_PrgInfo = reply;
    return true;
}

void CPgmComm::ResetScrambling() { m_Rng.Init(SCRAMBLE_SEED); }

unsigned char CPgmComm::NextSeqByte() { return static_cast<unsigned char>(m_Rng.Next()); }

void CPgmComm::Scramble(void* data, int length) {
    unsigned char* bytes = static_cast<unsigned char*>(data);
    for (int i = 0; i < length; ++i) bytes[i] ^= NextSeqByte();
}

bool CPgmComm::PayloadFits(int size) const {
    return size <= kMaxPayload - 2 * static_cast<int>(m_RelayPath.GetSize());
}

bool CPgmComm::CanWritePage(int pageSize) const {
    if (pageSize < 0) return false;
    if (pageSize <= kFirstPacketData) return PayloadFits(pageSize + 2);
    return PayloadFits(kFirstPacketData + 2) && PayloadFits(pageSize - kFirstPacketData);
}

bool CPgmComm::ReadStatus(unsigned char& status) {
    unsigned int length = 0;
    if (!ReadPack(&status, 1, length, kWriteReplyMs)) return false;
    // A bare acknowledgement brings no status byte: the write is not confirmed.
    return length == 1 || Fail(vtx::LinkError::Refused);
}

bool CPgmComm::WriteFlashPage(int page, const unsigned char* data) {
    const int size = FlashPageSize();
    const bool split = size > kFirstPacketData;
    const int firstData = split ? kFirstPacketData : size;
    if (page < 0 || page >= FlashPages()) return Fail(vtx::LinkError::BadArgument);
    if (!PayloadFits(firstData + 2) || (split && !PayloadFits(size - kFirstPacketData)))
        return Fail(vtx::LinkError::RequestTooLong);

    // Page number low byte first, then the page data; scrambled in line order.
    unsigned char packet[kFirstPacketData + 2];
    packet[0] = static_cast<unsigned char>(page & 0xFF);
    packet[1] = static_cast<unsigned char>((page >> 8) & 0xFF);
    if (firstData > 0) std::memcpy(packet + 2, data, static_cast<size_t>(firstData));
    Scramble(packet, firstData + 2);
    WritePack(kProgAddress, kCmdFlashPage, packet, static_cast<unsigned int>(firstData + 2));
    unsigned char status = 0;
    if (!ReadStatus(status)) return false;
    if (!split) return status != 0 || Fail(vtx::LinkError::Refused);

    // The first reply's status is not examined; the device judges the whole page in
    // its second reply. The rest is scrambled in a copy so the caller's page stays
    // intact for a retry.
    const int restSize = size - kFirstPacketData;
    unsigned char rest[kMaxPayload];
    std::memcpy(rest, data + kFirstPacketData, static_cast<size_t>(restSize));
    Scramble(rest, restSize);
    WritePack(kProgAddress, kCmdFlashPage, rest, static_cast<unsigned int>(restSize));
    if (!ReadStatus(status)) return false;
    return status != 0 || Fail(vtx::LinkError::Refused);
}

bool CPgmComm::WriteFlashPage(int page, const unsigned char* data, size_t length) {
    // The geometry may have changed since the caller sized its buffer.
    if (!data || length != m_PrgInfo.pageSize()) return Fail(vtx::LinkError::BadArgument);
    return WriteFlashPage(page, data);
}

bool CPgmComm::WriteEeprom(int address, int value) {
    if (address < 0 || address >= static_cast<int>(m_PrgInfo.eepromSize()))
        return Fail(vtx::LinkError::BadArgument);
    if (!PayloadFits(3)) return Fail(vtx::LinkError::RequestTooLong);
    // Address low byte first, then the value.
    unsigned char payload[3] = {static_cast<unsigned char>(address & 0xFF),
                                static_cast<unsigned char>((address >> 8) & 0xFF),
                                static_cast<unsigned char>(value & 0xFF)};
    Scramble(payload, 3);
    WritePack(kProgAddress, kCmdEeprom, payload, 3);
    unsigned char status = 0;
    if (!ReadStatus(status)) return false;
    return status != 0 || Fail(vtx::LinkError::Refused);
}
