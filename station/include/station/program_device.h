// One device's programming run, on its own line: entering programming mode (with the
// information guard), the checks against the device, the flash pages, the EEPROM
// image and the serial number, and leaving the device by the interrupted-flash
// policy; then its result as JSON and as its line of the production record, the same
// for the tool and the console. Runs on the thread that calls it, and stops within one
// exchange when that thread's cancel check asks (vtx::SetCancelCheck); shares only the
// read-only plan.
#pragma once

#include <vtx/programmer.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "station/image.h"
#include "station/production.h"
#include "station/progress_sink.h"

namespace station {

struct Images {
    std::optional<Image> flash, eeprom;  // each Image's path is the name shown and recorded
};

// How a face names its own ways to finish or re-run a device, in the texts of a run.
struct Words {
    std::string resume = "run the same program command again with --resume";
    std::string resumeWork = "with --resume --force-work";
    std::string finishFirst = "program --resume";
    std::string finishFirstWork = "program --resume --force-work";
    std::string stay = "--stay";
    std::string byAddress = "use --address A";
    std::string requireInfo = "--require-info";
    std::string serialAt = "--serial-at";
    std::string resumeChecks = "--resume cannot be combined with --address or --require-info";
};

// What every device of a run gets.
struct ProgramPlan {
    std::vector<int> via;  // relay hops in line order
    bool trace = false;    // every frame on standard error
    bool quiet = false;    // no note before each retry
    int address = -1;      // the device's address (through the relay path) when 0 or more
    vtx::ProgramEntry entry;
    vtx::ProgramPolicy policy;
    Images images;
    std::vector<InfoRule> requireInfo;
    std::optional<SerialSpot> serialAt;
    Words words;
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
    vtx::DeviceState left = vtx::DeviceState::Work;
    std::string startedUtc;
    bool unrecorded = false;  // its line of the record could not be written
};

// Programs the device on port; every failure is caught into the result.
DeviceResult ProgramDevice(const ProgramPlan& plan, const std::string& port, bool labelled,
                           std::optional<uint64_t> serial, ProgressSink& progress);

// "ok", "checked" (a dry run), "refused", "interrupted" or "failed".
std::string ResultWord(const DeviceResult& result, bool dryRun);
// "work", "loader" or "unknown".
const char* LeftToken(vtx::DeviceState state);

// The device's object of `program --json`; record: the record file's name ("" when
// none is kept), for "recorded".
nlohmann::json DeviceJson(const ProgramPlan& plan, const DeviceResult& result,
                          const std::string& record);
// The device's line of the production record.
nlohmann::json RecordLine(const ProgramPlan& plan, const DeviceResult& result);
// "FILE: the record of PORT could not be written".
std::string UnrecordedText(const std::string& record, const DeviceResult& result);

}  // namespace station
