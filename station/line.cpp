// The line: opening the port, the frame trace, the relay path, and failures named
// from the library's error records.
#include "station/line.h"

#include <vtx/scan.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "station/failure.h"
#include "station/outcome.h"
#include "station/signals.h"
#include "station/text.h"

namespace station {
namespace {

// Static initialization takes this stamp once, so the trace of every line in the process counts
// from one zero and frames on two ports can be compared. The steady clock keeps the times from
// jumping when the system time is set.
const std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();

double MsSinceStart() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start)
        .count();
}

// Process-wide settings, read when a Line is built and by ApplyLineSettings. No lock guards them
// here, so set them before threads start opening lines.
LineSettings g_settings;

// A delay of before=MS or after=MS: 0 to 100.
bool ParseDelay(const std::string& text, int& ms) {
    // At most three digits keeps value at 999 or less, so the sum below cannot overflow; "1000"
    // fails here, "101" at the range check. ms stays untouched on refusal.
    if (text.empty() || text.size() > 3) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 100) return false;
    ms = value;
    return true;
}

Failure Rs485Failure(const std::string& path, vtx::PortError error, int systemError) {
    std::string message = path + ": " + vtx::Describe(error);
    // A systemError of 0 means there is no system cause to add.
    if (systemError != 0) message += std::string(" (") + std::strerror(systemError) + ")";
    if (error == vtx::PortError::Rs485Refused)
        message +=
            "; --rs485=software switches RTS from this program, and adapters with "
            "automatic direction need no --rs485";
    return Failure(EX_UNAVAILABLE, message, vtx::Token(error));
}

const char kDialoutHint[] =
    " (is the user in the dialout group? sudo usermod -aG dialout $USER, then log in again)";

Failure OpenFailure(const std::string& path, const CComPort& port) {
    const vtx::PortError error = port.OpenError();
    std::string cause = vtx::Describe(error);
    switch (error) {
        case vtx::PortError::Busy:
            cause += " (another program has it open)";
            break;
        case vtx::PortError::PermissionDenied:
            cause += kDialoutHint;
            break;
        case vtx::PortError::BaudRefused:
            // Replaces the library's wording instead of adding to it, so the message names the
            // rate.
            cause = "the port refused 38400 baud";
            break;
        case vtx::PortError::Io:
            if (port.OpenSystemError() != 0)
                cause += std::string(" (") + std::strerror(port.OpenSystemError()) + ")";
            break;
        default:
            break;
    }
    return Failure(EX_UNAVAILABLE, path + ": " + cause, vtx::Token(error));
}

}  // namespace

// Reads comma-separated words from left to right, a later word overriding an earlier one:
// "driver,rts-low,before=5,software" ends as Software with RTS low and 5 ms before sending.
// Returns "" on success, else the complaint about the first bad word. Work goes into a local copy,
// so settings changes only when every word was good.
std::string ParseRs485(const std::string& text, vtx::Rs485Settings& settings) {
    vtx::Rs485Settings parsed;
    parsed.mode = vtx::Rs485Mode::Driver;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // For the last word comma is npos; the huge count that results is cut by substr to the end
        // of the text. Empty text or a trailing comma yields an empty word, which is refused.
        const std::string word = text.substr(start, comma - start);
        bool ok = true;
        if (word == "driver")
            parsed.mode = vtx::Rs485Mode::Driver;
        else if (word == "software")
            parsed.mode = vtx::Rs485Mode::Software;
        else if (word == "off")
            parsed.mode = vtx::Rs485Mode::Off;
        else if (word == "rts-high")
            parsed.rtsOnSend = true;
        else if (word == "rts-low")
            parsed.rtsOnSend = false;
        else if (word.compare(0, 7, "before=") == 0)
            ok = ParseDelay(word.substr(7), parsed.delayBeforeSendMs);
        else if (word.compare(0, 6, "after=") == 0)
            ok = ParseDelay(word.substr(6), parsed.delayAfterSendMs);
        else
            ok = false;
        if (!ok)
            return "'" + word +
                   "' is not driver, software, off, rts-high, rts-low, before=MS or after=MS "
                   "(MS 0 to 100)";
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    settings = parsed;
    return "";
}

void SetLineSettings(const LineSettings& settings) { g_settings = settings; }

void ApplyLineSettings(const std::string& path, CPgmComm& link) {
    // Without direction control SetRs485 is not called at all, not even to switch it off.
    if (g_settings.directionControl) {
        int systemError = 0;
        const vtx::PortError error = link.SetRs485(g_settings.rs485, &systemError);
        if (error != vtx::PortError::None) throw Rs485Failure(path, error, systemError);
    }
    link.SetLocalEcho(g_settings.echo);
    // A reply that came after its deadline must not pass for the next one's.
    link.SetPurgeBeforeRequest(true);
}

// Cuts the byte stream into frames, printing each one when its length byte says it is whole or
// when the kind of traffic changes. With m_echo set, as many received bytes as the request had are
// labelled echo before the rest counts as a reply.
void TraceMonitor::OnByte(bool sent, unsigned char value) {
    if (sent) m_echoExpected = 0;  // an echo cut short ends with the next request
    const Kind kind = sent ? Kind::Out : m_echoExpected > 0 ? Kind::Echo : Kind::In;
    // A change of kind in mid-frame means the frame before was cut short; it is printed as
    // incomplete so its bytes do not run into the new one.
    if (!m_frame.empty() && m_kind != kind) Print(false);
    if (m_frame.empty()) {
        m_kind = kind;
        m_frameStartMs = MsSinceStart();
    }
    m_frame.push_back(value);
    // An echo ends by count, not by a length byte, since it repeats a request whose size is
    // already known.
    if (kind == Kind::Echo) {
        if (--m_echoExpected == 0) Print(true);
        return;
    }
    // A request announces the bytes after its length byte at offset 1, a reply at 0.
    const size_t lengthAt = sent ? 1 : 0;
    // A request 07 02 AA BB is whole at 1 + 1 + 2 = 4 bytes, a reply 02 AA BB at 0 + 1 + 2 = 3.
    // The first test keeps m_frame[lengthAt] from being read before it has arrived.
    if (m_frame.size() > lengthAt &&
        m_frame.size() >= lengthAt + 1 + static_cast<size_t>(m_frame[lengthAt])) {
        // Must come before Print, which clears m_frame and with it the size.
        if (sent && m_echo) m_echoExpected = m_frame.size();
        Print(true);
    }
}

// Called when no more bytes are due, so a partial frame is shown and a missing echo does not
// mislabel the next reply.
void TraceMonitor::Flush() {
    if (!m_frame.empty()) Print(false);
    m_echoExpected = 0;
}

void TraceMonitor::Print(bool complete) {
    // Indexed by the numeric value of Kind, so the two orders must match.
    static const char* const kLabels[] = {"out", "in ", "echo"};
    char text[32];
    std::snprintf(text, sizeof text, "[%9.0f ms] %s", m_frameStartMs,
                  kLabels[static_cast<int>(m_kind)]);
    std::string line = m_label + text;
    for (unsigned char byte : m_frame) {
        std::snprintf(text, sizeof text, " %02X", byte);
        line += text;
    }
    if (!complete) line += "  (incomplete)";
    // ErrorLine takes OutputMutex itself; a caller must not hold it.
    ErrorLine(line);
    m_frame.clear();
}

Line::Line(const std::string& path, const std::vector<int>& via, bool trace, bool labelled)
    : m_path(path), m_via(via), m_onPort(labelled ? " on " + path : "") {
    if (trace) {
        m_trace = std::make_unique<TraceMonitor>(labelled ? path + " " : "");
        m_trace->SetEcho(g_settings.echo);
    }
    // Opened by its path: no process-wide table of port numbers is involved.
    m_device = std::make_unique<Connection>(path);
    // Thrown before the monitor is attached, so a failed opening leaves no trace lines.
    if (!m_device->PortOk()) throw OpenFailure(path, *m_device);
    ApplyLineSettings(path, *m_device);
    m_device->SetMonitor(m_trace.get());
}

Line::~Line() {
    // A connection still open is ended by the object's destructor; its frames are
    // traced too.
    m_device.reset();
    // After the reset, so that a frame left unfinished by the closing connection is printed too.
    FlushTrace();
}

// For m_via {9, 4} the calls are -1, 4, 9.
void Line::UseRelayPath() {
    m_device->RelayThrough(-1);
    // The hop added last is the first device on the line.
    for (auto hop = m_via.rbegin(); hop != m_via.rend(); ++hop) m_device->RelayThrough(*hop);
}

// On a labelled line with hops 9 and 4 this gives " on /dev/ttyUSB0 (via 9,4)"; the leading space
// lets DeviceText append it directly.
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

// Returns "" when the reply does not look like an echo, so callers append it unconditionally.
std::string EchoHint(CDvbComm& device) {
    if (!vtx::LooksLikeEcho(device)) return "";
    return " (a reply announcing 112 bytes is what the line's echo of a request looks like: "
           "if the line hands back what it is sent, give --echo)";
}

// Does not return: each path throws. The trace is flushed first, so that a partial frame appears
// before the failure is reported.
void Line::FailExchange(int address, const std::string& what) {
    FlushTrace();
    const vtx::LinkError error = m_device->LastError();
    // Tested before the error is worded: once a stop is requested, even a missing reply is
    // reported as the interruption.
    if (StopRequested() || error == vtx::LinkError::Cancelled) throw StopFailure(what);
    const std::string device = DeviceText(address);
    std::string message;
    if (error == vtx::LinkError::NoReply)
        message = device + " did not answer (" + what + ")";
    else if (error == vtx::LinkError::Refused)
        message = device + " refused the " + what;
    else
        message = device + ": " + what + " failed: " + vtx::Describe(error);
    message += EchoHint(*m_device);
    if (error == vtx::LinkError::NoEcho)
        message +=
            " (the line gave back less than it was sent: leave out --echo on a line "
            "that does not echo)";
    // Only a link that expects an echo can mistake a device's reply for one, hence the LocalEcho
    // test.
    if (error == vtx::LinkError::Collision && m_device->LocalEcho())
        message +=
            " (the line gave back something other than the request: another station sent "
            "at the same time, or the line does not echo and the device's reply was read "
            "as the echo: then leave out --echo)";
    throw Failure(ExitStatusOf(error), message, vtx::Token(error));
}

Failure StopFailure(const std::string& what) {
    const int number = StopSignal();
    if (number == 0)
        return Failure(ExitStatusOf("interrupted"), "interrupted by a stop (" + what + ")",
                       "interrupted");
    // The shell's convention for death by signal: SIGTERM (15) gives 143. With no signal, the
    // branch above takes the table's status instead.
    return Failure(128 + number, "interrupted by " + SignalName(number) + " (" + what + ")",
                   "interrupted");
}

}  // namespace station
