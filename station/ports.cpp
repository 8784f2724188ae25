// Serial ports from sysfs: /sys/class/tty/<name>/device leads to the hardware, its
// driver and subsystem links name the driver, and a USB adapter's device directory
// further up holds idVendor and idProduct. /dev/serial/by-id gives stable names.
#include "station/ports.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace station {
namespace {

namespace fs = std::filesystem;

std::string ReadLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The last part of where a symlink leads, or "".
std::string LinkName(const fs::path& link) {
    std::error_code error;
    fs::path target = fs::read_symlink(link, error);
    return error ? std::string() : target.filename().string();
}

// A small whole number from a sysfs attribute, or -1.
int ReadSmallNumber(const fs::path& file) {
    const std::string text = ReadLine(file);
    if (text.empty() || text.size() > 5) return -1;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts(const std::string& root) {
    std::vector<SerialPortInfo> ports;
    const fs::path classDir = fs::path(root) / "sys/class/tty";
    const fs::path byIdDir = fs::path(root) / "dev/serial/by-id";
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(classDir, error)) {
        const std::string name = entry.path().filename().string();
        const fs::path device = entry.path() / "device";
        std::error_code ec;
        if (!fs::exists(device, ec)) continue;  // virtual terminals, ptys
        SerialPortInfo port;
        port.path = "/dev/" + name;
        port.driver = LinkName(device / "driver");
        const std::string subsystem = LinkName(device / "subsystem");
        // serial8250 registers placeholder ports on the platform bus whether or not
        // a UART is there.
        if (subsystem == "platform" && port.driver == "serial8250") continue;
        // ftdi_sio keeps it on the port's own device.
        if (fs::exists(device / "latency_timer", ec))
            port.latencyTimerMs = ReadSmallNumber(device / "latency_timer");
        fs::path up = fs::canonical(device, ec);
        const fs::path top = fs::canonical(fs::path(root), ec);
        for (; !ec && !up.empty() && up != top && up != up.root_path(); up = up.parent_path()) {
            if (fs::exists(up / "idVendor", ec)) {
                port.vendorId = ReadLine(up / "idVendor");
                port.productId = ReadLine(up / "idProduct");
                port.manufacturer = ReadLine(up / "manufacturer");
                port.product = ReadLine(up / "product");
                port.serial = ReadLine(up / "serial");
                break;
            }
        }
        for (const fs::directory_entry& link : fs::directory_iterator(byIdDir, ec)) {
            if (LinkName(link.path()) == name) {
                port.byId = "/dev/serial/by-id/" + link.path().filename().string();
                break;
            }
        }
        ports.push_back(port);
    }
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.path < b.path; });
    return ports;
}

std::string SysfsRoot() {
    const char* root = std::getenv("TELVARO_SYSFS_ROOT");
    return root && *root ? root : "/";
}

}  // namespace station
