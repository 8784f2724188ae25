// What the console asks of a device on one line: scan, info, state and set-address,
// with the same result objects as the tool's --json output. Each opens the line by
// its path for the call (station::Line), and every failure is a station::Failure
// named from the library's error records by the outcome table.
#pragma once

#include <vtx/pgmcomm.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jobs.h"
#include "station/line.h"

namespace serve {

// A line and the relay path that leads to the device (hops in line order).
struct Target {
    std::string port;
    std::vector<int> via;
};

// The link's calls on this thread give up within one exchange once the job is
// cancelled; for the life of the object.
class CancelScope {
public:
    explicit CancelScope(const Job& job);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
};

// The port opened by path, as the tool opens it, with the relay path set; texts name
// the port. Throws station::Failure (the port's open error).
class DeviceLine {
public:
    explicit DeviceLine(const Target& target);
    DeviceLine(const DeviceLine&) = delete;
    DeviceLine& operator=(const DeviceLine&) = delete;

    CPgmComm& link() { return m_line.device(); }
    station::Line& line() { return m_line; }
    // "device 5 on /dev/ttyUSB0 (via 9)".
    std::string DeviceText(int address) const { return m_line.DeviceText(address); }
    // The failure of the last exchange: what names the exchange ("state query").
    [[noreturn]] void Fail(int address, const std::string& what, const Job& job);

private:
    station::Line m_line;
};

// Scans from..to as the tool does (station::ScanRange): the object of `scan --json`;
// each confirmed device is an event "found" of the job as it answers, and an answer not
// confirmed, spoiled or doubled an event "log".
json Scan(Job& job, const Target& target, int from, int to, int timeoutMs);
json Info(Job& job, const Target& target, int address);
json State(Job& job, const Target& target, int address);
// force: change it even when a device answers at newAddress already.
json SetAddress(Job& job, const Target& target, int oldAddress, int newAddress, bool force);

}  // namespace serve
