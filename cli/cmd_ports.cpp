// ports: the machine's serial ports, from sysfs, without opening any.
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "failure.h"
#include "output.h"
#include "ports.h"

namespace cli {

using nlohmann::json;

std::string SysfsRoot() {
    const char* root = std::getenv("TELVARO_SYSFS_ROOT");
    return root && *root ? root : "/";
}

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
    if (!port.byId.empty()) line += "\n    " + port.byId;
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
