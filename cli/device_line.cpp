// The line: opening the port with a diagnosis of why it failed, the byte monitor
// with its frame trace, and the relay path.
#include "device_line.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "failure.h"

namespace cli {
namespace {

// The port number the path is put behind; any number serves, the path decides.
constexpr int kPortNumber = 0;

const std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();

double MsSinceStart() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start)
        .count();
}

// Why path could not be opened as a port, without opening it.
std::string OpenFailureCause(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return "no such port";
        if (errno == EACCES)
            return "permission denied (is the user in the dialout group? "
                   "sudo usermod -aG dialout $USER, then log in again)";
        return std::string("cannot be reached (") + std::strerror(errno) + ")";
    }
    if (!S_ISCHR(st.st_mode)) return "not a serial port";
    if (access(path.c_str(), R_OK | W_OK) != 0 && errno == EACCES)
        return "permission denied (is the user in the dialout group? "
               "sudo usermod -aG dialout $USER, then log in again)";
    return "port is busy (another program has it open) or is not a serial port";
}

}  // namespace

void LineMonitor::OnByte(bool sent, unsigned char value) {
    if (!sent) ++m_received;
    if (!m_frame.empty() && m_sent != sent) Print(false);
    if (m_frame.empty()) {
        m_sent = sent;
        m_frameStartMs = MsSinceStart();
    }
    m_frame.push_back(value);
    // A request announces the bytes after its length byte at offset 1, a reply at 0.
    const size_t lengthAt = sent ? 1 : 0;
    if (m_frame.size() > lengthAt &&
        m_frame.size() >= lengthAt + 1 + static_cast<size_t>(m_frame[lengthAt]))
        Print(true);
}

void LineMonitor::Flush() {
    if (!m_frame.empty()) Print(false);
}

void LineMonitor::Print(bool complete) {
    if (m_trace) {
        std::string line;
        char text[32];
        std::snprintf(text, sizeof text, "[%9.0f ms] %s", m_frameStartMs, m_sent ? "out" : "in ");
        line = text;
        for (unsigned char byte : m_frame) {
            std::snprintf(text, sizeof text, " %02X", byte);
            line += text;
        }
        if (!complete) line += "  (incomplete)";
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    m_frame.clear();
}

Line::Line(const std::string& path, const std::vector<int>& via, bool trace)
    : m_path(path), m_via(via), m_monitor(trace) {
    SetComPortPath(kPortNumber, path.c_str());
    m_device = std::make_unique<DeviceLine>(kPortNumber);
    if (!m_device->PortOk()) throw Failure(EX_UNAVAILABLE, path + ": " + OpenFailureCause(path));
    m_device->SetMonitor(&m_monitor);
}

Line::~Line() {
    // A connection still open is ended by the object's destructor; its frames are
    // traced too.
    m_device.reset();
    m_monitor.Flush();
    SetComPortPath(kPortNumber, nullptr);
}

void Line::UseRelayPath() {
    m_device->RelayThrough(-1);
    // The hop added last is the first device on the line.
    for (auto hop = m_via.rbegin(); hop != m_via.rend(); ++hop) m_device->RelayThrough(*hop);
}

std::string Line::ViaText() const {
    if (m_via.empty()) return "";
    std::string text = " (via ";
    for (size_t i = 0; i < m_via.size(); ++i) text += (i ? "," : "") + std::to_string(m_via[i]);
    return text + ")";
}

void Line::FailExchange(int address, size_t receivedBefore, const std::string& what) {
    m_monitor.Flush();
    const std::string device = "device " + std::to_string(address) + ViaText();
    if (m_monitor.Received() == receivedBefore)
        throw Failure(EX_UNAVAILABLE, device + " did not answer (" + what + ")");
    throw Failure(EX_IOERR, device + ": reply malformed (" + what + ")");
}

}  // namespace cli
