// ports: the machine's serial ports, from sysfs, without opening any.
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "output.h"
#include "station/failure.h"
#include "station/ports.h"

namespace cli {
using namespace station;

using nlohmann::json;

namespace {

std::string PortLine(const SerialPortInfo& port) {
    std::string line = port.path + "  driver " + (port.driver.empty() ? "?" : port.driver);
    if (!port.vendorId.empty()) {
        line += "  usb " + port.vendorId + ":" + port.productId;
        std::string name = port.manufacturer;
        if (!port.product.empty()) name += (name.empty() ? "" : " ") + port.product;
        if (!name.empty()) line += "  " + Printable(name);
        if (!port.serial.empty()) line += "  serial " + Printable(port.serial);
    }
    if (port.latencyTimerMs >= 0)
        line += "  latency timer " + std::to_string(port.latencyTimerMs) + " ms";
    if (!port.byId.empty()) line += "\n    " + port.byId;
    // The adapter holds what it received up to that long before it hands it on.
    // telvaro asks the driver for low latency when it opens a port, which ftdi_sio
    // takes as a timer of 1 ms; other programs on the line may not.
    if (port.latencyTimerMs > 1) {
        const std::string name = port.path.substr(port.path.rfind('/') + 1);
        line += "\n    hint: a latency timer of " + std::to_string(port.latencyTimerMs) +
                " ms adds up to that much to every reply unless a program asks for low "
                "latency (telvaro does); for all programs: echo 1 > "
                "/sys/bus/usb-serial/devices/" +
                name + "/latency_timer (as root, or by a udev rule)";
    }
    return line;
}

}  // namespace

int RunPorts(const GlobalOptions& options) {
    const std::vector<SerialPortInfo> ports = ListSerialPorts(SysfsRoot());
    if (options.json) {
        json list = json::array();
        for (const SerialPortInfo& port : ports) {
            json entry{{"path", port.path}, {"byId", port.byId}, {"driver", port.driver}};
            if (!port.vendorId.empty()) {
                entry["usb"] = {{"vendorId", port.vendorId},
                                {"productId", port.productId},
                                {"manufacturer", port.manufacturer},
                                {"product", port.product},
                                {"serial", port.serial}};
            }
            if (port.latencyTimerMs >= 0) entry["latencyTimerMs"] = port.latencyTimerMs;
            list.push_back(entry);
        }
        PrintJson(list);
        return 0;
    }
    if (ports.empty() && !options.quiet) std::fprintf(stderr, "telvaro: no serial ports found\n");
    for (const SerialPortInfo& port : ports) std::printf("%s\n", PortLine(port).c_str());
    return 0;
}

}  // namespace cli
