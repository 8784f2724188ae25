// Pseudo-terminal pair for serial tests under Wine. A Windows program cannot open a
// pty master, so scripts/test-windows.sh links pairs of pseudo-terminals on the
// Linux side (pty_link) and maps both ends of each to COM ports; it names them in
// VTX_WINE_PORT_PAIRS as "port:peer,port:peer,..." (COM numbers). A PtyPair takes a
// free pair: slavePath() is the port end (\\.\COM<port>), for the library, and the
// test or the device simulator drives the peer end, which stands for the master.
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pty_pair.h"

namespace testsupport {
namespace {

std::mutex g_mutex;
std::vector<bool> g_inUse;

std::vector<std::pair<int, int>> PortPairs() {
    std::vector<std::pair<int, int>> pairs;
    const char* text = std::getenv("VTX_WINE_PORT_PAIRS");
    if (!text) return pairs;
    std::string list = text;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(at, end - at);
        const size_t colon = item.find(':');
        if (colon != std::string::npos)
            pairs.emplace_back(std::atoi(item.c_str()), std::atoi(item.c_str() + colon + 1));
        at = end + 1;
    }
    return pairs;
}

std::string ComPath(int number) { return "\\\\.\\COM" + std::to_string(number); }

HANDLE OpenRaw(const std::string& path) {
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return handle;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(handle, &dcb);
    dcb.BaudRate = CBR_38400;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = FALSE;
    SetCommState(handle, &dcb);
    return handle;
}

// Reads and drops whatever arrives at handle until quietMs pass with nothing.
void Drain(HANDLE handle, DWORD quietMs) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = quietMs;
    SetCommTimeouts(handle, &timeouts);
    PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
    unsigned char buf[256];
    DWORD n = 0;
    while (ReadFile(handle, buf, 1, &n, nullptr) && n > 0) {
    }
}

HANDLE PeerHandle(int master) { return reinterpret_cast<HANDLE>(_get_osfhandle(master)); }

}  // namespace

PtyPair::PtyPair() {
    const std::vector<std::pair<int, int>> pairs = PortPairs();
    if (pairs.empty())
        throw std::runtime_error("no port pairs: run the tests with scripts/test-windows.sh");
    std::lock_guard<std::mutex> lock(g_mutex);
    g_inUse.resize(pairs.size(), false);
    size_t k = 0;
    while (k < pairs.size() && g_inUse[k]) ++k;
    if (k == pairs.size()) throw std::runtime_error("all port pairs are in use");
    HANDLE peer = OpenRaw(ComPath(pairs[k].second));
    if (peer == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open the peer port");
    // Bytes a previous test left in either direction must not reach this one.
    HANDLE port = OpenRaw(ComPath(pairs[k].first));
    if (port != INVALID_HANDLE_VALUE) {
        Drain(port, 20);
        CloseHandle(port);
    }
    Drain(peer, 20);
    m_master = _open_osfhandle(reinterpret_cast<intptr_t>(peer), 0);
    if (m_master < 0) {
        CloseHandle(peer);
        throw std::runtime_error("cannot wrap the peer port");
    }
    m_pair = static_cast<int>(k);
    m_slavePath = ComPath(pairs[k].first);
    g_inUse[k] = true;
}

PtyPair::~PtyPair() {
    _close(m_master);  // closes the handle too
    std::lock_guard<std::mutex> lock(g_mutex);
    g_inUse[static_cast<size_t>(m_pair)] = false;
}

void PtyPair::Write(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!WriteFile(PeerHandle(m_master), bytes.data() + done,
                       static_cast<DWORD>(bytes.size() - done), &n, nullptr) ||
            n == 0)
            throw std::runtime_error("write to the peer port failed");
        done += n;
    }
}

std::vector<uint8_t> PtyPair::Read(size_t count, int timeoutMs) {
    COMMTIMEOUTS timeouts{};
    // All zeros would wait for ever; MAXDWORD alone returns what is there at once.
    if (timeoutMs <= 0)
        timeouts.ReadIntervalTimeout = MAXDWORD;
    else
        timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(timeoutMs);
    SetCommTimeouts(PeerHandle(m_master), &timeouts);
    std::vector<uint8_t> out;
    while (out.size() < count) {
        uint8_t byte = 0;
        DWORD n = 0;
        if (!ReadFile(PeerHandle(m_master), &byte, 1, &n, nullptr) || n == 0) break;
        out.push_back(byte);
    }
    return out;
}

std::vector<uint8_t> PtyPair::ReadAvailable(int quietMs) { return Read(SIZE_MAX, quietMs); }

}  // namespace testsupport
