// The options of the command line, as parsed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cli {

struct GlobalOptions {
    std::vector<std::string> ports;  // --port, repeatable, each maybe a comma list
    std::vector<int> via;            // relay hops in line order
    bool trace = false;
    bool json = false;
    bool quiet = false;
    std::string rs485;  // --rs485[=OPTIONS] as given ("" when not given)
    bool echo = false;  // --echo: the line echoes each request
};

struct ScanOptions {
    int from = 0;
    int to = 253;
    int timeoutMs = 0;  // reply deadline per address; 0: the library's default
};

struct ProgramOptions {
    int address = -1;  // through the relay path when 0 or more
    bool dtr = false;
    bool resume = false;  // finish a device already waiting in its loader
    std::string flash;
    std::string eeprom;
    std::string format;        // --format: the one image's ("": not given)
    std::string flashFormat;   // --flash-format ("": --format's, else auto)
    std::string eepromFormat;  // --eeprom-format
    int retries = 3;
    bool stay = false;                     // leave the device in programming mode in any case
    bool forceWork = false;                // return it to work mode even with its flash incomplete
    bool dryRun = false;                   // check everything against the device, write nothing
    bool eraseRest = false;                // 0xFF into every flash page the image does not touch
    std::optional<uint64_t> serial;        // --serial START
    std::string serialAt;                  // --serial-at ADDR[:BYTES], as given
    std::string serialFile;                // --serial-file FILE
    std::string record;                    // --record FILE
    std::vector<std::string> requireInfo;  // --require-info OFFSET=HEX, as given
};

struct ImageOptions {
    std::string path;
    std::string format = "auto";
    int pageSize = 0;  // 0: no page figures
};

}  // namespace cli
