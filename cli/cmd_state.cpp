// state: the device's chips and their port entries.
#include <cstdio>

#include "commands.h"
#include "failure.h"
#include "line.h"
#include "output.h"

namespace cli {
namespace {

using nlohmann::json;

// Asks each given port for a device's chips and prints them as a table or as JSON. RunState leaves
// the walk over the ports to OnEachPort, which calls StateOn for each. StateOn opens the line,
// sets the relay path before the query, turns a bad result into a Failure, and only then hands the
// filled array to ChipsJson or PrintChips.
json ChipsJson(const CArray<CChip, CChip>& chips) {
    json list = json::array();
    for (int i = 0; i < chips.GetSize(); ++i) {
        const CChip& chip = chips[i];
        json ports = json::array();
        for (int p = 0; p < chip.m_nPorts; ++p)
            ports.push_back({chip.m_Ports[p].m_nValue1, chip.m_Ports[p].m_nValue2});
        list.push_back({{"index", i},
                        {"name", std::string(chip.m_szName)},
                        {"attr", chip.m_nAttr},
                        {"ports", ports}});
    }
    return list;
}

void PrintChips(const CArray<CChip, CChip>& chips) {
    // Without chips the heading is left out too; StateOn has already printed "0 chips".
    if (chips.GetSize() == 0) return;
    std::printf("  %-3s %-15s  %-4s  %s\n", "#", "CHIP", "ATTR", "PORT ENTRIES");
    for (int i = 0; i < chips.GetSize(); ++i) {
        const CChip& chip = chips[i];
        std::string ports;
        // Entries are joined as value1/value2 with blanks between, so (1,2) and (3,4) give "1/2
        // 3/4".
        for (int p = 0; p < chip.m_nPorts; ++p)
            ports += (p ? " " : "") + std::to_string(chip.m_Ports[p].m_nValue1) + "/" +
                     std::to_string(chip.m_Ports[p].m_nValue2);
        std::printf("  %-3d %-15s  0x%02x  %s\n", i, Printable(chip.m_szName).c_str(), chip.m_nAttr,
                    ports.empty() ? "-" : ports.c_str());
    }
}

int StateOn(const GlobalOptions& options, int address, const std::string& port,
            bool labelled) {
    Line line(port, options.via, options.trace, labelled);
    line.UseRelayPath();
    CArray<CChip, CChip> chips;
    bool ok = false;
    try {
        ok = line.device().GetState(address, chips);
    } catch (const CInvalidArgException&) {
        // The throw skips the flush further down, so this path needs its own.
        line.FlushTrace();
        throw Failure(EX_IOERR,
                      line.DeviceText(address) +
                          ": state query failed: a port entry names a chip the state does not list",
                      "refused");
    }
    if (!ok) line.FailExchange(address, "state query");
    line.FlushTrace();
    // Tested after the failure checks, so the JSON object is printed only for a query that
    // succeeded.
    if (options.json) {
        PrintJson({{"address", address}, {"via", options.via}, {"chips", ChipsJson(chips)}});
        return 0;
    }
    std::printf("device %d%s: %d chip%s\n", address, line.ViaText().c_str(),
                static_cast<int>(chips.GetSize()), chips.GetSize() == 1 ? "" : "s");
    PrintChips(chips);
    return 0;
}

}  // namespace

int RunState(const GlobalOptions& options, int address) {
    return OnEachPort(options, [&](const std::string& port, bool labelled) {
        return StateOn(options, address, port, labelled);
    });
}

}  // namespace cli
