// The options of the command line, as parsed.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct GlobalOptions {
    std::string port;
    std::vector<int> via;  // relay hops in line order
    bool trace = false;
    bool json = false;
    bool quiet = false;
};

struct ScanOptions {
    int from = 0;
    int to = 253;
    int timeoutMs = 0;  // reply deadline per address; 0: the library's default
};

struct ProgramOptions {
    int address = -1;  // through the relay path when 0 or more
    bool dtr = false;
    std::string flash;
    std::string eeprom;
    std::string format = "auto";
    int retries = 3;
    bool stay = false;       // leave the device in programming mode in any case
    bool forceWork = false;  // return it to work mode even with its flash incomplete
};

}  // namespace cli
