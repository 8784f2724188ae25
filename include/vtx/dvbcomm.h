// telvaro's packet link (CDvbComm): framed, checksummed request/reply packets to
// addressed devices on a serial line (directly or through relaying devices), and the
// device queries with their records (RP_GETINFO, CChip, CChipPort).
#pragma once

#include <cstddef>
#include <string>

#include "comport.h"
#include "platform/afxcoll.h"
#include "platform/afxtempl.h"
#include "telvaro_export.h"

namespace vtx {

// A short English phrase for each value ("no reply", ...); never null.
TELVARO_API const char* Describe(LinkError error);
TELVARO_API const char* Describe(JobError error);
// The stable token of each value ("noReply", ...); "unknown" for a value not listed.
TELVARO_API const char* Token(LinkError error);
TELVARO_API const char* Token(JobError error);

// Lets a caller stop the calls that repeat exchanges until a deadline (ChangeAddr, the
// polling of ConnectDirect, the pages of GetState): before each further exchange they
// call check(context) and, when it returns true, give up with LinkError::Cancelled.
// Applies to calls made on the calling thread (each thread has its own check); a null
// check removes it. The check runs on that thread and must not use the link.
using CancelCheck = bool (*)(void* context);
TELVARO_API void SetCancelCheck(CancelCheck check, void* context);

}  // namespace vtx

// Device information record, filled from the reply to command 3 (40 bytes).
struct RP_GETINFO {
    unsigned char info[36];
    unsigned char status;  // set to 254 by CPgmComm::ConnectRelay when the query fails
    unsigned char info2[3];
};
static_assert(sizeof(RP_GETINFO) == 40, "RP_GETINFO is a 40-byte wire record");

// One port entry of a chip: two value bytes.
class TELVARO_API CChipPort {
public:
    CChipPort() = default;
    CChipPort(unsigned char value1, unsigned char value2) : m_nValue1(value1), m_nValue2(value2) {}
    int m_nValue1 = 0;
    int m_nValue2 = 0;
};

// One chip of a device's state: a name of up to 15 characters, an attribute byte
// and up to 256 port entries.
class TELVARO_API CChip {
public:
    static const int kMaxPorts = 256;

    CChip();
    // Name from the first 15 bytes of record (a zero byte appended); attribute attr.
    CChip(const unsigned char* record, unsigned char attr);

    // Appends a copy of port; false (nothing stored) when the chip already holds 256.
    bool AddPort(const CChipPort& port);

    char m_szName[16];
    int m_nAttr;
    CChipPort m_Ports[kMaxPorts];
    int m_nPorts;
};

// The packet link: the serial port at 38400 baud, framed requests to one-byte
// device addresses through an optional relay path, checked replies within a deadline.
class TELVARO_API CDvbComm : public CComPort {
public:
    explicit CDvbComm(int port);
    // Opens the device at path directly (see CComPort).
    explicit CDvbComm(const std::string& path);
    // When the last exchange ended on a missing or spoiled reply, first drains the line
    // until it has been quiet for the recovery wait (100 ms at least), so that a reply
    // still on its way cannot answer the next program that opens the line.
    ~CDvbComm();
    CDvbComm(const CDvbComm&) = delete;
    CDvbComm& operator=(const CDvbComm&) = delete;

    bool ConnectOk() { return m_bConnectOk; }
    // Hops of the relay path (0: the device is on this line).
    int RelayHops() const { return static_cast<int>(m_RelayPath.GetSize()); }

    // What the last exchange came to (None after a success); see vtx::LinkError.
    vtx::LinkError LastError() const { return m_nLastError; }
    // Payload bytes of the last reply frame read (announced by its length byte).
    unsigned int LastReplyLength() const { return m_nLastReplyLength; }
    // Opt-in: drop pending input before each request, so that a reply which arrived
    // after its deadline is not taken as the answer to the next request. Off by default.
    void SetPurgeBeforeRequest(bool on) { m_bPurgeBeforeRequest = on; }
    // Opt-in: the reply deadline of GetInfo, GetState and of each try of ChangeAddr, in
    // ms (default 500); 0 or less restores the default. For lines known to be fast.
    void SetQueryTimeout(int ms);
    int QueryTimeout() const { return m_nQueryTimeoutMs; }
    bool PurgeBeforeRequest() const { return m_bPurgeBeforeRequest; }
    // Opt-in: after a reply that failed (none in time, cut short, garbled, too long),
    // read and drop what still arrives until the line has been quiet for ms (up to
    // 2000; at most 2 s of draining in all), so that the rest of a spoiled or late
    // reply cannot answer the next request. 0 (the default) turns it off.
    void SetRecoveryWait(int ms);
    int RecoveryWait() const;
    // Reads and drops what arrives until the line has been quiet for quietMs (at most
    // 2 s of draining in all); returns how many bytes were dropped (0: it was quiet).
    int DrainUntilQuiet(int quietMs);

    // Sends one request frame; nothing is sent when the payload would not fit the
    // frame's length byte (length > 252 - 2 * hops) or the port is not open, and the
    // ReadPack that follows fails at once. The request stops at the first byte the line
    // does not take (WriteFailed). With local echo on (CComPort::SetLocalEcho), the
    // request's bytes are then read back and compared: an echo that stops for 100 ms
    // before it is whole is NoEcho (the ReadPack that follows fails at once),
    // a byte that differs is Collision (the reply is read, the exchange fails). Starts
    // a new LastError.
    void WritePack(unsigned char address, unsigned char command, void* data, unsigned int length);
    // Reads one reply frame into buffer (room for capacity bytes). The deadline bounds
    // the wait for the first byte; later bytes wait the port's byte time-out each. An
    // exchange once begun is finished (a write's reply is awaited even when a stop is
    // asked), so that no reply is left in flight. A success clears LastError.
    // length receives the announced payload size once the length byte arrived (0 for
    // a length byte of 0, which is rejected at once). A payload over capacity is
    // drained (payload, checksum, one byte per hop) and rejected. Without a port, or
    // after a request that was not sent in full, false at once. Sets LastError.
    bool ReadPack(void* buffer, unsigned int capacity, unsigned int& length, int timeoutMs);
    // hop >= 0 appends its low 8 bits to the relay path; a negative hop empties it.
    void RelayThrough(int hop);

    // Command 3: the device's information record. A device may send less than the
    // whole record: LastReplyLength says how many bytes of *info it filled.
    bool GetInfo(int address, RP_GETINFO* info);
    // Command 4: gives the device at oldAddress the address newAddress, retrying for 10 s
    // (false at once when the port is not open or the request cannot be framed).
    bool ChangeAddr(int oldAddress, int newAddress);
    // Command 1, page by page: appends the device's chips and their port entries.
    // Throws CInvalidArgException for a port entry whose chip index is not in chips;
    // false on a failed page or a chip given more than 256 port entries.
    bool GetState(int address, CArray<CChip, CChip>& chips);

protected:
    // True when a request of `length` payload bytes fits the length byte with the
    // current relay path (length <= 252 - 2 * hops).
    bool FitsFrame(unsigned int length) const;
    // True (LastError Cancelled) when the calling thread's cancel check asks to stop.
    bool Cancelled();
    // Records the outcome of the current exchange; false, for the caller to return.
    bool Fail(vtx::LinkError error) {
        m_nLastError = error;
        return false;
    }

    bool m_bConnectOk = false;
    CByteArray m_RelayPath;

private:
    // Reads the length byte within the deadline; -1 (LastError set) when none came.
    int ReadLengthByte(int timeoutMs);
    // Records a failed reply and, with a recovery wait, drains the line; false.
    bool FailReply(vtx::LinkError error);
    // Sends one byte of a request; false (counted) when the line did not take it.
    bool SendByte(int value);
    // With local echo: reads the request's size bytes back and compares them with
    // frame; a missing byte is NoEcho (no reply is read), a different one Collision.
    void ReadEcho(const unsigned char* frame, size_t size);
    // The reply frame itself (ReadPack without the checks of the request's fate).
    bool ReadReply(void* buffer, unsigned int capacity, unsigned int& length, int timeoutMs);

    bool m_bRequestUnsent = false;  // the last WritePack sent nothing; its ReadPack fails
    bool m_bPurgeBeforeRequest = false;
    vtx::LinkError m_nLastError = vtx::LinkError::None;
    unsigned int m_nLastReplyLength = 0;
    int m_nQueryTimeoutMs = 500;
};
