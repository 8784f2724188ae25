// set-address: gives a device a new bus address.
#include <cstdio>

#include "commands.h"
#include "line.h"
#include "output.h"

namespace cli {

int RunSetAddress(const GlobalOptions& options, int oldAddress, int newAddress) {
    Line line(RequirePort(options), options.via, options.trace);
    line.UseRelayPath();
    if (!line.device().ChangeAddr(oldAddress, newAddress))
        line.FailExchange(oldAddress, "address change, tried for 10 s");
    line.FlushTrace();
    if (options.json)
        PrintJson({{"oldAddress", oldAddress}, {"newAddress", newAddress}, {"via", options.via}});
    else if (!options.quiet)
        std::printf("device %d%s now has address %d\n", oldAddress, line.ViaText().c_str(),
                    newAddress);
    return 0;
}

}  // namespace cli
