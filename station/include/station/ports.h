// The machine's serial ports, from sysfs, without opening any of them.
#pragma once

#include <string>
#include <vector>

namespace station {

struct SerialPortInfo {
    std::string path;          // /dev/<name>
    std::string byId;          // /dev/serial/by-id/... when a stable name points at it
    std::string driver;        // kernel driver of the port's device
    std::string vendorId;      // USB idVendor, hex, for USB adapters
    std::string productId;     // USB idProduct
    std::string manufacturer;  // USB strings, when present
    std::string product;
    std::string serial;
    // The FTDI driver's latency timer in ms (how long the adapter holds received bytes
    // before it sends a short packet), -1 when the driver has none.
    int latencyTimerMs = -1;
};

// Ports under root (normally "/"): every /sys/class/tty entry backed by a device,
// except the placeholders of the legacy 8250 driver that have no hardware behind
// them. Sorted by path.
std::vector<SerialPortInfo> ListSerialPorts(const std::string& root);

// Root of the file system tree that the ports are read from (sysfs and /dev/serial);
// TELVARO_SYSFS_ROOT overrides "/" (for tests with a fake tree).
std::string SysfsRoot();

}  // namespace station
