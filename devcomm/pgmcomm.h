// CPgmComm: the programming connection. Brings a device into programming mode
// (directly or through one relay), reads its flash/EEPROM geometry and writes flash
// pages and EEPROM bytes with scrambled payloads.
#pragma once

#include "rng.h"
#include "telvaro.h"

// Program information record, the reply to command 8: four little-endian 16-bit fields.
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

class CPgmComm : public CDvbComm {
public:
    explicit CPgmComm(int port);
    // Ends an active connection (command 11) before the port closes.
    ~CPgmComm();
    CPgmComm(const CPgmComm&) = delete;
    CPgmComm& operator=(const CPgmComm&) = delete;

    virtual bool ConnectDirect(bool pulseDtr, RP_GETINFO* info);
    virtual bool ConnectRelay(int hop, int address, RP_GETINFO* info);
    virtual bool Disconnect();

    bool ToProg(int address);
    bool PrgInfo();
    bool ToWork();
    int FlashPageSize() { return static_cast<int>(m_PrgInfo.pageSize()); }
    int FlashPages() { return static_cast<int>(m_PrgInfo.pages()); }

    void Scramble(void* data, int length);
    bool WriteFlashPage(int page, unsigned char* data);
    bool WriteEeprom(int address, int value);

protected:
    void ResetScrambling();
    unsigned char NextSeqByte();

    RP_PRGINFO m_PrgInfo{};
    CRng m_Rng;
};
