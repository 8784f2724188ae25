// CPgmComm: the programming connection. Brings a device into programming mode
// (directly or through one relay), reads its flash/EEPROM geometry and writes flash
// pages and EEPROM bytes with scrambled payloads.
#pragma once

#include <cstddef>
#include <string>

#include "dvbcomm.h"
#include "rng.h"
#include "telvaro_export.h"

// Program information record, the reply to command 8: four little-endian 16-bit
// fields, kept as the 8 bytes received and decoded byte by byte.
struct RP_PRGINFO {
    unsigned char bytes[8];

    unsigned int pageSize() const { return Field(0); }
    unsigned int pages() const { return Field(2); }
    unsigned int eepromSize() const { return Field(4); }
    unsigned int spare() const { return Field(6); }

private:
    unsigned int Field(int offset) const {
        return static_cast<unsigned int>(bytes[offset] | (bytes[offset + 1] << 8));
    }
};
static_assert(sizeof(RP_PRGINFO) == 8, "RP_PRGINFO is an 8-byte wire record");

// Programming mode: commands 8 to 11 go to address 254; on a direct line the
// information query and command 7 go to 255. Every call blocks the caller's thread;
// one object serves one caller at a time. The program information record and the
// generator are all zero until the first complete reply to command 8, so every
// write is refused until then.
class TELVARO_API CPgmComm : public CDvbComm {
public:
    // Opens the port (see CDvbComm); nothing is sent.
    explicit CPgmComm(int port);
    // Opens the device at path directly (see CComPort); nothing is sent.
    explicit CPgmComm(const std::string& path);
    // Ends an active connection (command 11, up to 500 ms) before the port closes.
    ~CPgmComm();
    CPgmComm(const CPgmComm&) = delete;
    CPgmComm& operator=(const CPgmComm&) = delete;

    // Queries the device at 255 into *info (result ignored), enters programming mode by
    // a DTR pulse (on 500 ms, purge, off, 100 ms) or by command 7 to 255, then polls
    // command 8 for up to 5 s. False at once, nothing sent, when the port is not open
    // or the relay path leaves no room for a request. After a failure, LastError tells
    // the last exchange's outcome and DeviceInLoader whether the device may have been
    // left in programming mode.
    virtual bool ConnectDirect(bool pulseDtr, RP_GETINFO* info);
    // Appends hop to the relay path (a negative hop empties it), queries the device at
    // address (info->status = 254 when that fails), then command 7 and command 8.
    // Failures are told as for ConnectDirect.
    virtual bool ConnectRelay(int hop, int address, RP_GETINFO* info);
    // Command 11 (answer not required), empties the relay path, clears ConnectOk. True.
    virtual bool Disconnect();
    // Forgets an active connection without ending it: nothing is sent, the relay path
    // is emptied and ConnectOk cleared, so the device stays in programming mode (for a
    // caller that leaves it there on purpose) and the destructor sends nothing.
    void Detach();

    // Command 7 to address; on a bare acknowledgement waits 1000 ms and returns true.
    bool ToProg(int address);
    // Command 8: on a reply of exactly 8 bytes stores the record and restarts the
    // scrambling stream; any other outcome leaves both as they were.
    bool PrgInfo();
    // Command 11: true when the device acknowledged; the connection stays as it is.
    bool ToWork();
    int FlashPageSize() { return static_cast<int>(m_PrgInfo.pageSize()); }
    int FlashPages() { return static_cast<int>(m_PrgInfo.pages()); }
    // The program information that the last complete reply to command 8 brought (all
    // zero before the first).
    const RP_PRGINFO& ProgramInfo() const { return m_PrgInfo; }
    // Whether the device may be in programming mode: from an acknowledged command 7, a
    // DTR pulse or an answer to command 8, until command 11 is acknowledged. Stays true
    // after a connect that failed half-way, so that a caller can bring the device back
    // (ToWork) or say where it was left.
    bool DeviceInLoader() const { return m_bInLoader; }
    // Whether a flash page of pageSize bytes can be written through the current relay
    // path: the rule WriteFlashPage itself applies, for the one-packet form (up to 200
    // bytes) and the split form. False for a negative size.
    bool CanWritePage(int pageSize) const;

    // XORs length bytes at data with the next length bytes of the stream; a length of
    // 0 or less does nothing.
    void Scramble(void* data, int length);
    // Command 9: writes page (0 <= page < FlashPages) from FlashPageSize bytes at data,
    // in one packet up to 200 bytes, else in a 202-byte packet and the rest. data is
    // only read. False without sending, stream unmoved, when the page is out of range or
    // a packet would not fit a frame through the relay path; false when a status reply
    // is missing, malformed, or (in the last reply) zero. Waits up to 3 s per reply.
    bool WriteFlashPage(int page, const unsigned char* data);
    // As above, reading exactly length bytes at data: a length other than FlashPageSize
    // is refused (BadArgument) before anything is sent.
    bool WriteFlashPage(int page, const unsigned char* data, size_t length);
    // Command 10: writes the low 8 bits of value at address (0 <= address < EEPROM
    // size). Refusals and results as WriteFlashPage.
    bool WriteEeprom(int address, int value);

protected:
    // Restarts the scrambling stream at SCRAMBLE_SEED.
    void ResetScrambling();
    // The next byte of the scrambling stream.
    unsigned char NextSeqByte();

    RP_PRGINFO m_PrgInfo{};
    CRng m_Rng;

private:
    // Steps of Disconnect shared with the destructor, outside the virtual slot.
    void EndConnection();
    // Reads a reply to command 8; stores it only when it is exactly 8 bytes.
    bool ReadPrgInfo();
    // Reads the one-byte status reply of a write; false when none arrived.
    bool ReadStatus(unsigned char& status);
    // Whether a request payload of size bytes fits one frame through the relay path.
    bool PayloadFits(int size) const;

    bool m_bInLoader = false;
};
