// Port naming and the opener seam: maps "COM<n>:" to a device path (host-set or the
// platform's default) and opens it, unless a test installed its own opener.
#include "platform/port_device.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/port_path.h"
#include "platform/sleep.h"

namespace platform {
namespace {

std::mutex g_mutex;
std::map<int, std::string> g_paths;  // host-set paths by 0-based port number
PortOpener g_opener;

// The n of "COM<n>:", or -1 when the name is not of that form.
int PortNumberFromName(const std::string& name) {
    if (name.size() < 5 || name.compare(0, 3, "COM") != 0 || name.back() != ':') return -1;
    int n = 0;
    for (size_t i = 3; i + 1 < name.size(); ++i) {
        char c = name[i];
        if (c < '0' || c > '9' || n > 100000000) return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

constexpr int kMaxRs485DelayMs = 100;

int ClampDelay(int ms) { return ms < 0 ? 0 : ms > kMaxRs485DelayMs ? kMaxRs485DelayMs : ms; }

}  // namespace

vtx::PortError PortDevice::SetDriverRs485(const vtx::Rs485Settings&, int& systemCode) {
    systemCode = 0;
    return vtx::PortError::Rs485Refused;
}

vtx::PortError PortDevice::ApplyRs485(const vtx::Rs485Settings& settings, int& systemCode) {
    systemCode = 0;
    vtx::Rs485Settings wanted = settings;
    wanted.delayBeforeSendMs = ClampDelay(settings.delayBeforeSendMs);
    wanted.delayAfterSendMs = ClampDelay(settings.delayAfterSendMs);
    if (wanted.mode != vtx::Rs485Mode::Off && wanted.mode != vtx::Rs485Mode::Driver &&
        wanted.mode != vtx::Rs485Mode::Software)
        return vtx::PortError::Rs485Refused;
    EndSend();
    if (wanted.mode == vtx::Rs485Mode::Driver) {
        const vtx::PortError error = SetDriverRs485(wanted, systemCode);
        if (error != vtx::PortError::None) return error;
    } else if (m_rs485.mode == vtx::Rs485Mode::Driver) {
        // Off in the driver first, so that it does not drive RTS as well.
        vtx::Rs485Settings off = m_rs485;
        off.mode = vtx::Rs485Mode::Off;
        const vtx::PortError error = SetDriverRs485(off, systemCode);
        if (error != vtx::PortError::None) return error;
    }
    // Software control starts with the transmitter off: RTS at its receiving level.
    if (wanted.mode == vtx::Rs485Mode::Software) SetRts(!wanted.rtsOnSend);
    m_rs485 = wanted;
    return vtx::PortError::None;
}

void PortDevice::BeginSend() {
    if (m_rs485.mode != vtx::Rs485Mode::Software || m_sending) return;
    SetRts(m_rs485.rtsOnSend);
    m_sending = true;
    if (m_rs485.delayBeforeSendMs > 0) SleepMs(static_cast<unsigned>(m_rs485.delayBeforeSendMs));
}

void PortDevice::EndSend() {
    if (!m_sending) return;
    m_sending = false;
    DrainOutput();
    if (m_rs485.delayAfterSendMs > 0) SleepMs(static_cast<unsigned>(m_rs485.delayAfterSendMs));
    SetRts(!m_rs485.rtsOnSend);
}

void SetPortPath(int port, const char* path) {
    if (port < 0) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (path)
        g_paths[port] = path;
    else
        g_paths.erase(port);
}

std::string PortPathForName(const std::string& portName) {
    int n = PortNumberFromName(portName);
    if (n < 1) return std::string();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_paths.find(n - 1);
        if (it != g_paths.end()) return it->second;
    }
    return DefaultPortPath(n - 1);
}

namespace {

// Opens path; a test opener, when set, is asked for seamName instead.
std::unique_ptr<PortDevice> OpenThroughSeam(const std::string& seamName, const std::string& path,
                                            unsigned long baud, OpenFailure* failure) {
    OpenFailure scratch;
    OpenFailure& why = failure ? *failure : scratch;
    why = OpenFailure{};
    PortOpener opener;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        opener = g_opener;
    }
    std::unique_ptr<PortDevice> device;
    if (opener) {
        device = opener(seamName, baud);
        if (!device) why.kind = vtx::PortError::Io;
        return device;
    }
    if (path.empty()) {
        why.kind = vtx::PortError::NotFound;
        return nullptr;
    }
    device = OpenPortPath(path, baud, why);
    if (!device && why.kind == vtx::PortError::None) why.kind = vtx::PortError::Io;
    return device;
}

}  // namespace

std::unique_ptr<PortDevice> OpenPortDevice(const std::string& portName, unsigned long baud,
                                           OpenFailure* failure) {
    return OpenThroughSeam(portName, PortPathForName(portName), baud, failure);
}

std::unique_ptr<PortDevice> OpenPortDeviceAtPath(const std::string& path, unsigned long baud,
                                                 OpenFailure* failure) {
    return OpenThroughSeam(path, path, baud, failure);
}

void SetPortOpenerForTest(PortOpener opener) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_opener = std::move(opener);
}

}  // namespace platform
