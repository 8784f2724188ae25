// set-address: gives a device a new bus address.
#include <cstdio>

#include "commands.h"
#include "station/failure.h"
#include "station/line.h"
#include "output.h"
#include "station/signals.h"

namespace cli {
using namespace station;

namespace {

// Two devices at one address would answer over each other: NEW must be free.
void RefuseTakenAddress(Line& line, int newAddress) {
    CPgmComm& device = line.device();
    RP_GETINFO info{};
    const bool answered = device.GetInfo(newAddress, &info);
    line.FlushTrace();
    ThrowIfStopped("before the address change; nothing changed");
    if (!answered && device.LastError() == vtx::LinkError::NoReply) return;
    throw Failure(EX_UNAVAILABLE,
                  line.DeviceText(newAddress) + " answers already" +
                      (answered ? std::string()
                                : std::string(" (") + vtx::Describe(device.LastError()) + ")") +
                      ": two devices at one address would answer over each other; nothing "
                      "changed (--force changes the address all the same)",
                  "addressTaken");
}

}  // namespace

int RunSetAddress(const GlobalOptions& options, int oldAddress, int newAddress, bool force) {
    const std::vector<std::string> ports = RequirePorts(options);
    if (ports.size() > 1)
        throw Failure(EX_USAGE, "set-address: give one port (an address is changed on one line)",
                      "usage");
    Line line(ports[0], options.via, options.trace);
    line.UseRelayPath();
    if (!force) RefuseTakenAddress(line, newAddress);
    if (!line.device().ChangeAddr(oldAddress, newAddress)) {
        ThrowIfStopped("during the address change; the device may or may not have taken it");
        line.FailExchange(oldAddress, "address change, tried for 10 s");
    }
    line.FlushTrace();
    if (options.json)
        PrintJson({{"oldAddress", oldAddress}, {"newAddress", newAddress}, {"via", options.via}});
    else if (!options.quiet)
        std::printf("device %d%s now has address %d\n", oldAddress, line.ViaText().c_str(),
                    newAddress);
    return 0;
}

}  // namespace cli
