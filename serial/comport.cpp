// CComPort: one serial port by number, byte-wise transfer with running checksums.
#include <vtx/comm.h>

#include <cstdint>
#include <cstdio>

#include "platform/port_device.h"
#include "platform/port_path.h"

namespace {

// Each read asks for one byte and waits at most this long for it.
constexpr int kReadTimeoutMs = 20;
// A stalled line never blocks a write longer than this; a byte not taken by then is
// counted as a write failure.
constexpr int kWriteTimeoutMs = 1000;

// The accumulators are 32-bit and wrap; only their low 8 bits are read.
void Accumulate(int32_t& sum, int value) {
    // The addition is done unsigned because signed overflow is undefined. A negative value adds as
    // its two's complement, so -1 lowers the sum by one.
    sum = static_cast<int32_t>(static_cast<uint32_t>(sum) + static_cast<uint32_t>(value));
}

}  // namespace

void SetComPortPath(int port, const char* path) { platform::SetPortPath(port, path); }

// Both macros are applied to the one list VTX_PORT_ERRORS and pick a different column of it, so an
// error added there gets its phrase and its token together.
#define VTX_CASE_PHRASE(name, value, token, phrase) \
    case vtx::PortError::name:                      \
        return phrase;
#define VTX_CASE_TOKEN(name, value, token, phrase) \
    case vtx::PortError::name:                     \
        return token;

const char* vtx::Describe(PortError error) {
    // There is no default case; the return after the switch catches a value outside the list, such
    // as an integer cast to PortError.
    switch (error) { VTX_PORT_ERRORS(VTX_CASE_PHRASE) }
    return "unknown error";
}

const char* vtx::Token(PortError error) {
    switch (error) { VTX_PORT_ERRORS(VTX_CASE_TOKEN) }
    return "unknown";
}

#undef VTX_CASE_PHRASE
#undef VTX_CASE_TOKEN

CComPort::CComPort(int port, unsigned long baud) {
    char name[24];
    // Widened first: port + 1 overflows int for the largest port number.
    std::snprintf(name, sizeof name, "COM%lld:", static_cast<long long>(port) + 1);
    platform::OpenFailure failure;
    // The name is 1-based and the path table 0-based: port 0 becomes "COM1:", which
    // PortPathForName looks up as 0 again. The largest int becomes "COM2147483648:", which the
    // name parser rejects, so without a test opener the open ends as NotFound.
    m_hPort = platform::OpenPortDevice(name, baud, &failure);
    if (!m_hPort) {
        m_nOpenError = failure.kind;
        m_nOpenSystemError = failure.systemCode;
    }
}

CComPort::CComPort(const std::string& path, unsigned long baud) {
    platform::OpenFailure failure;
    m_hPort = platform::OpenPortDeviceAtPath(path, baud, &failure);
    if (!m_hPort) {
        m_nOpenError = failure.kind;
        m_nOpenSystemError = failure.systemCode;
    }
}

CComPort::~CComPort() {
    // A transmission under software direction control ends before the port closes.
    if (m_hPort) m_hPort->EndSend();
}

// On a port that failed to open, this answers with the error and system code kept from the
// constructor. On success the reported code is 0, whatever was stored before.
vtx::PortError CComPort::SetRs485(const vtx::Rs485Settings& settings, int* systemError) {
    int code = m_nOpenSystemError;
    vtx::PortError error = m_nOpenError;
    if (m_hPort) error = m_hPort->ApplyRs485(settings, code);
    if (systemError) *systemError = error == vtx::PortError::None ? 0 : code;
    return error;
}

vtx::Rs485Settings CComPort::Rs485() const {
    return m_hPort ? m_hPort->Rs485() : vtx::Rs485Settings{};
}

void CComPort::SetLocalEcho(bool on) {
    if (m_hPort) m_hPort->localEcho = on;
}

bool CComPort::LocalEcho() const { return m_hPort && m_hPort->localEcho; }

void CComPort::Rts(bool on) {
    if (m_hPort) m_hPort->SetRts(on);
}

void CComPort::Dtr(bool on) {
    if (m_hPort) m_hPort->SetDtr(on);
}

int CComPort::LineFailures() const { return m_hPort ? m_hPort->LineFailures() : 0; }

void CComPort::WriteByte(int value) {
    if (!m_hPort) return;
    // Switches the line to sending on the first byte only; later bytes find the transmission
    // already begun. It lasts until a read, a flush or the destructor calls EndSend, so a whole
    // WriteBuf goes out under one RTS switch.
    m_hPort->BeginSend();
    if (!m_hPort->WriteByte(static_cast<unsigned char>(value & 0xFF), kWriteTimeoutMs))
        ++m_nWriteFailures;
    // The full value is summed although only its low byte is sent. The low 8 bits agree either
    // way: 0x1FF and 0xFF both add 0xFF there.
    Accumulate(m_nTxCrc, value);
    if (m_pMonitor) m_pMonitor->OnByte(true, static_cast<unsigned char>(value & 0xFF));
}

int CComPort::ReadByte() { return ReadByteWithin(kReadTimeoutMs); }

int CComPort::ReadByteWithin(int timeoutMs) {
    if (!m_hPort) return -1;
    // Must come before the read: under software direction control it waits for the output to drain
    // and returns RTS to its receiving level, without which the reply could not be heard.
    m_hPort->EndSend();
    // Clamped to 0..20 ms: 50 becomes 20 and -5 becomes 0, a poll without waiting. A caller that
    // wants to wait longer has to loop.
    const int wait = timeoutMs < 0 ? 0 : timeoutMs > kReadTimeoutMs ? kReadTimeoutMs : timeoutMs;
    int value = m_hPort->ReadByte(wait);
    if (value < 0) return -1;
    Accumulate(m_nRxCrc, value);
    if (m_pMonitor) m_pMonitor->OnByte(false, static_cast<unsigned char>(value));
    return value;
}

bool CComPort::ReadBuf(unsigned char* buf, int count) {
    if (count == 0) return true;
    if (count < 0) return false;
    // Every byte gets its own 20 ms, so 10 bytes may take up to about 200 ms. After a time-out the
    // bytes already read stay in buf and in the receive checksum.
    for (int i = 0; i < count; ++i) {
        int value = ReadByte();
        if (value < 0) return false;
        buf[i] = static_cast<unsigned char>(value);
    }
    return true;
}

void CComPort::WriteBuf(unsigned char* buf, int count) {
    for (int i = 0; i < count; ++i) WriteByte(buf[i]);
}

int CComPort::ReadWord() {
    unsigned char bytes[2];
    if (!ReadBuf(bytes, 2)) return -1;
    // Low byte first: 0x34 then 0x12 gives 0x1234. The result is within 0..65535, so -1 can only
    // mean a failed read.
    return bytes[0] | (bytes[1] << 8);
}

void CComPort::WriteWord(int value) {
    unsigned char bytes[2] = {static_cast<unsigned char>(value & 0xFF),
                              static_cast<unsigned char>((value >> 8) & 0xFF)};
    WriteBuf(bytes, 2);
}

void CComPort::Flush() {
    if (!m_hPort) return;
    // Ends the transmission before purging, as the purge also clears the transmit queue and would
    // cut off bytes that software direction control still has to send.
    m_hPort->EndSend();
    m_hPort->Purge();
}

void CComPort::FlushInput() {
    if (!m_hPort) return;
    m_hPort->EndSend();
    m_hPort->PurgeInput();
}
