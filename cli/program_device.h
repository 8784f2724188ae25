// One device's programming run, on its own line: entering programming mode (with the
// information guard), the checks against the device, the flash pages, the EEPROM
// image and the serial number, and leaving the device by the interrupted-flash
// policy. Runs on the thread that calls it; shares only the read-only plan.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "station/image.h"
#include "options.h"
#include "station/production.h"
#include "progress.h"

namespace cli {

struct Images {
    std::optional<station::Image> flash, eeprom;
};

// What every device of a run gets.
struct ProgramPlan {
    const GlobalOptions& options;
    const ProgramOptions& program;
    Images images;
    std::vector<station::InfoRule> requireInfo;
    std::optional<station::SerialSpot> serialAt;
};

struct Counts {
    size_t bytes = 0;
    size_t pages = 0;
    size_t eeprom = 0;
    int retries = 0;
    bool flashStarted = false;
};

// How one device's run ended.
struct DeviceResult {
    std::string port;
    std::string target;  // "device 7 (via 9)" or "device on /dev/ttyUSB0"
    int status = 0;      // exit status of this device alone
    std::string kind;    // failure kind token; "" on success
    std::string message;
    std::vector<unsigned char> info;  // the information record the device gave
    std::optional<uint64_t> serial;   // the number handed to this device
    bool serialWritten = false;
    Counts counts;
    size_t plannedPages = 0;  // flash pages the run meant to write
    unsigned pageSize = 0, pages = 0, eepromSize = 0, spare = 0;  // program information
    double seconds = 0;                                           // of the write phase
    std::string note;                                             // where the device was left
    std::string startedUtc;
    bool unrecorded = false;  // its line of the record could not be written
};

// Programs the device on port; every failure is caught into the result.
DeviceResult ProgramDevice(const ProgramPlan& plan, const std::string& port, bool labelled,
                           std::optional<uint64_t> serial, ProgressSink& progress);

}  // namespace cli
