// set-address: gives a device a new bus address.
#include <cstdio>

#include "commands.h"
#include "output.h"
#include "station/address.h"
#include "station/failure.h"
#include "station/line.h"

namespace cli {
using namespace station;

// Makes one address change on one port. ChangeAddress does the exchange and its result is not
// tested here, so the success report rests on it returning without an exception.
int RunSetAddress(const GlobalOptions& options, int oldAddress, int newAddress, bool force) {
    const std::vector<std::string> ports = RequirePorts(options);
    // Checked before Line is built, so a list of two ports ends as a usage failure with neither
    // port opened.
    if (ports.size() > 1)
        throw Failure(EX_USAGE, "set-address: give one port (an address is changed on one line)",
                      "usage");
    Line line(ports[0], options.via, options.trace);
    ChangeAddress(line, oldAddress, newAddress, force);
    if (options.json)
        PrintJson({{"oldAddress", oldAddress}, {"newAddress", newAddress}, {"via", options.via}});
    else if (!options.quiet)
        std::printf("device %d%s now has address %d\n", oldAddress, line.ViaText().c_str(),
                    newAddress);
    return 0;
}

}  // namespace cli
