// The line: opening the port, the frame trace, the relay path, and failures named
// from the library's error records.
#include "line.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "failure.h"
#include "output.h"
#include "signals.h"

namespace cli {
namespace {

// Wraps one library connection on a serial port for the commands. Line opens the port, turns an
// open error into a Failure and, with tracing on, hands the connection a TraceMonitor that gathers
// the reported bytes into frames and prints them timed against this start point. After a failed
// exchange, FailExchange prints what the trace still holds, lets a stop signal take precedence,
// and builds message, exit status and kind from the connection's last error.
const std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();

double MsSinceStart() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start)
        .count();
}

const char kDialoutHint[] =
    " (is the user in the dialout group? sudo usermod -aG dialout $USER, then log in again)";

Failure OpenFailure(const std::string& path, const CComPort& port) {
    const vtx::PortError error = port.OpenError();
    std::string cause;
    std::string kind;
    switch (error) {
        case vtx::PortError::NotFound:
            cause = "no such port", kind = "portNotFound";
            break;
        case vtx::PortError::Busy:
            cause = "port is busy (another program has it open)", kind = "portBusy";
            break;
        case vtx::PortError::PermissionDenied:
            cause = std::string("permission denied") + kDialoutHint, kind = "portPermission";
            break;
        case vtx::PortError::NotSerial:
            cause = "not a serial port", kind = "notSerial";
            break;
        case vtx::PortError::BaudRefused:
            cause = "the port refused 38400 baud", kind = "baudRefused";
            break;
        default:
            cause = std::string(vtx::Describe(error));
            // The number is tested first because strerror(0) would add a text that reads like
            // success to a failure.
            if (port.OpenSystemError() != 0)
                cause += std::string(" (") + std::strerror(port.OpenSystemError()) + ")";
            kind = "portError";
            break;
    }
    return Failure(EX_UNAVAILABLE, path + ": " + cause, kind);
}

}  // namespace

void TraceMonitor::OnByte(bool sent, unsigned char value) {
    // A change of direction ends the frame being gathered: a reply cut short is printed as
    // incomplete before the first byte of the next request is stored, so the two don't mix.
    if (!m_frame.empty() && m_sent != sent) Print(false);
    if (m_frame.empty()) {
        m_sent = sent;
        m_frameStartMs = MsSinceStart();
    }
    m_frame.push_back(value);
    // A request announces the bytes after its length byte at offset 1, a reply at 0.
    const size_t lengthAt = sent ? 1 : 0;
    // The first test keeps the length byte from being read before it has arrived. Sent 71 02 AA BB
    // is complete at 1 + 1 + 2 = 4 bytes, received 02 AA BB at 0 + 1 + 2 = 3; a received 00 is a
    // whole frame by itself.
    if (m_frame.size() > lengthAt &&
        m_frame.size() >= lengthAt + 1 + static_cast<size_t>(m_frame[lengthAt]))
        Print(true);
}

void TraceMonitor::Flush() {
    if (!m_frame.empty()) Print(false);
}

void TraceMonitor::Print(bool complete) {
    char text[32];
    std::snprintf(text, sizeof text, "[%9.0f ms] %s", m_frameStartMs, m_sent ? "out" : "in ");
    std::string line = m_label + text;
    for (unsigned char byte : m_frame) {
        std::snprintf(text, sizeof text, " %02X", byte);
        line += text;
    }
    if (!complete) line += "  (incomplete)";
    ErrorLine(line);
    // Emptying the frame makes the next byte start a new one, with its own direction and start
    // time.
    m_frame.clear();
}

Line::Line(const std::string& path, const std::vector<int>& via, bool trace, bool labelled)
    : m_path(path), m_via(via), m_onPort(labelled ? " on " + path : "") {
    if (trace) m_trace = std::make_unique<TraceMonitor>(labelled ? path + " " : "");
    // Opened by its path: no process-wide table of port numbers is involved.
    m_device = std::make_unique<Connection>(path);
    // The connection is still alive here, so OpenFailure can read its error record. A throw from
    // the constructor skips ~Line, and the members built so far release themselves.
    if (!m_device->PortOk()) throw OpenFailure(path, *m_device);
    // A reply that came after its deadline must not pass for the next one's.
    m_device->SetPurgeBeforeRequest(true);
    // The connection gets a bare pointer, null without tracing. The monitor has to outlive it,
    // which is why ~Line resets the connection before the trace is flushed.
    m_device->SetMonitor(m_trace.get());
}

Line::~Line() {
    // A connection still open is ended by the object's destructor; its frames are
    // traced too.
    m_device.reset();
    FlushTrace();
}

void Line::UseRelayPath() {
    // The -1 goes ahead of the hops. For --via 9,12 the calls are -1, 12, 9, which leaves 9 as the
    // first device on the line.
    m_device->RelayThrough(-1);
    // The hop added last is the first device on the line.
    for (auto hop = m_via.rbegin(); hop != m_via.rend(); ++hop) m_device->RelayThrough(*hop);
}

std::string Line::ViaText() const {
    if (m_via.empty()) return m_onPort;
    std::string text = m_onPort + " (via ";
    for (size_t i = 0; i < m_via.size(); ++i) text += (i ? "," : "") + std::to_string(m_via[i]);
    return text + ")";
}

std::string Line::DeviceText(int address) const {
    return "device " + std::to_string(address) + ViaText();
}

void Line::FlushTrace() {
    if (m_trace) m_trace->Flush();
}

int StatusOfLinkError(vtx::LinkError error) {
    switch (error) {
        case vtx::LinkError::NoReply:
            return EX_UNAVAILABLE;
        case vtx::LinkError::RequestTooLong:
        case vtx::LinkError::BadArgument:
            return EX_USAGE;
        case vtx::LinkError::NoPort:
            return EX_SOFTWARE;
        default:  // the line or the reply: written badly, cut, spoiled or refused
            return EX_IOERR;
    }
}

std::string KindOfLinkError(vtx::LinkError error) {
    static const char* const kKinds[] = {"none",    "noPort",      "requestTooLong", "writeFailed",
                                         "noReply", "shortReply",  "badChecksum",    "replyTooLong",
                                         "refused", "badArgument", "cancelled"};
    // The table is indexed by the numeric value of the error, so its order must follow the enum's.
    // A value past its end gives "linkError" instead of reading outside the table.
    const auto index = static_cast<size_t>(error);
    return index < sizeof kKinds / sizeof kKinds[0] ? kKinds[index] : "linkError";
}

void Line::FailExchange(int address, const std::string& what) {
    FlushTrace();
    // Comes before the link error is read: an exchange that fails after a stop request is reported
    // as interrupted, not as a fault of the device.
    ThrowIfStopped(what);
    const vtx::LinkError error = m_device->LastError();
    const std::string device = DeviceText(address);
    std::string message;
    if (error == vtx::LinkError::NoReply)
        message = device + " did not answer (" + what + ")";
    else if (error == vtx::LinkError::Refused)
        message = device + " refused the " + what;
    else
        message = device + ": " + what + " failed: " + vtx::Describe(error);
    throw Failure(StatusOfLinkError(error), message, KindOfLinkError(error));
}

void ThrowIfStopped(const std::string& what) {
    if (!StopRequested()) return;
    const int number = StopSignal();
    // The status follows the shell convention of 128 plus the signal number, so SIGINT (2) gives
    // 130.
    throw Failure(128 + number, "interrupted by " + SignalName(number) + " (" + what + ")",
                  "interrupted");
}

}  // namespace cli
