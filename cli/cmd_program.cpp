// program: writes flash and EEPROM images (and serial numbers) into the devices on
// one or more ports, each on its own thread, and reports each device and the run.
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "commands.h"
#include "output.h"
#include "progress.h"
#include "station/failure.h"
#include "station/program_device.h"
#include "station/serials.h"
#include "station/signals.h"

namespace cli {
using namespace station;
namespace {

using nlohmann::json;

// A run of the program command: its options, and the plan every device gets.
struct ProgramRun {
    const GlobalOptions& options;
    const ProgramOptions& program;
    ProgramPlan device;
};

vtx::ProgramEntry EntryOf(const ProgramOptions& program) {
    vtx::ProgramEntry entry;
    if (program.resume)
        entry = {vtx::EntryKind::Resume, program.address};  // the engine refuses an address
    else if (program.address >= 0)
        entry = {vtx::EntryKind::Address, program.address};
    else if (program.dtr)
        entry.kind = vtx::EntryKind::DtrPulse;
    return entry;
}

vtx::ProgramPolicy PolicyOf(const ProgramOptions& program) {
    vtx::ProgramPolicy policy;
    policy.retries = program.retries;
    policy.leave = program.stay        ? vtx::LeavePolicy::Loader
                   : program.forceWork ? vtx::LeavePolicy::Work
                                       : vtx::LeavePolicy::Interrupted;
    policy.eraseRest = program.eraseRest;
    policy.dryRun = program.dryRun;
    return policy;
}

void CheckOptions(const GlobalOptions& options, const ProgramOptions& program) {
    if (program.flash.empty() && program.eeprom.empty() && !program.eraseRest &&
        program.serialAt.empty())
        throw Failure(EX_USAGE, "program: nothing to write: give --flash IMAGE or --eeprom IMAGE");
    if (!options.via.empty() && program.dtr)
        throw Failure(EX_USAGE,
                      "program: --dtr reaches the device on the direct line only; it cannot be "
                      "combined with --via");
    if (!options.via.empty() && program.address < 0)
        throw Failure(EX_USAGE,
                      "program: --via needs --address A, the device to program behind the "
                      "relay path");
    if (program.resume && program.dtr)
        throw Failure(EX_USAGE, "program: --resume and --dtr contradict each other");
    if (program.stay && program.forceWork)
        throw Failure(EX_USAGE, "program: --stay and --force-work contradict each other");
    const bool numbered = program.serial || !program.serialFile.empty();
    if (numbered != !program.serialAt.empty())
        throw Failure(EX_USAGE,
                      "program: --serial-at ADDR[:BYTES] and a first number (--serial START or "
                      "--serial-file FILE) go together");
}

// Each image is read in its own format: --flash-format and --eeprom-format, or
// --format when one image is given.
Images LoadImages(const ProgramOptions& program) {
    if (!program.format.empty() && program.format != "auto" && !program.flash.empty() &&
        !program.eeprom.empty())
        throw Failure(EX_USAGE,
                      "program: --format names the format of one image; with --flash and "
                      "--eeprom give --flash-format and --eeprom-format",
                      "usage");
    const auto formatOf = [&](const std::string& own) {
        return ParseImageFormat(own.empty() ? program.format : own);
    };
    const bool both = !program.flash.empty() && !program.eeprom.empty();
    Images images;
    if (!program.flash.empty())
        images.flash =
            LoadImage(program.flash, formatOf(program.flashFormat), Memory::Flash,
                      both || !program.flashFormat.empty() ? "--flash-format" : "--format");
    if (!program.eeprom.empty())
        images.eeprom =
            LoadImage(program.eeprom, formatOf(program.eepromFormat), Memory::Eeprom,
                      both || !program.eepromFormat.empty() ? "--eeprom-format" : "--format");
    return images;
}

// The first serial number of the run: the file's, else --serial's.
std::optional<uint64_t> FirstSerial(const ProgramRun& plan, const SerialFile* file,
                                    size_t devices) {
    std::optional<uint64_t> first = plan.program.serial;
    uint64_t stored = 0;
    if (file && file->Read(stored)) first = stored;
    if (!first) {
        if (file)
            throw Failure(EX_USAGE,
                          plan.program.serialFile +
                              " does not exist yet: give --serial START for its first number",
                          "usage");
        return first;
    }
    CheckSerials(*first, devices, *plan.device.serialAt, "; nothing written");
    return first;
}

// Spends the run's numbers before any device is touched: from now on the file holds
// the number after them, so a crash or a kill wastes numbers instead of handing one
// out twice. Every number handed out is spent, the failed devices' too.
void ReserveSerials(const SerialFile& file, uint64_t next) {
    try {
        file.Store(next);
    } catch (const Failure& failure) {
        throw Failure(failure.status(), std::string(failure.what()) + "; nothing written",
                      failure.kind());
    }
}

// One device's run and its record line.
DeviceResult RunOne(const ProgramRun& plan, const RecordFile* record, const std::string& port,
                    bool labelled, std::optional<uint64_t> serial, ProgressSink& progress) {
    DeviceResult result = ProgramDevice(plan.device, port, labelled, serial, progress);
    if (record && !plan.program.dryRun)
        result.unrecorded = !record->Append(RecordLine(plan.device, result));
    return result;
}

// The threads of a run on several ports, joined when the object ends.
class Workers {
public:
    Workers() = default;
    ~Workers() {
        for (std::thread& thread : m_threads) thread.join();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    template <typename Body>
    void Start(Body body) {
        m_threads.emplace_back([body] {
            InstallCancelCheck();
            body();
        });
    }

private:
    std::vector<std::thread> m_threads;
};

std::vector<DeviceResult> RunAll(const ProgramRun& plan, const RecordFile* record,
                                 const std::vector<std::string>& ports,
                                 std::optional<uint64_t> first) {
    const GlobalOptions& options = plan.options;
    const auto serialOf = [&](size_t i) {
        return first ? std::optional<uint64_t>(*first + i) : std::nullopt;
    };
    std::vector<DeviceResult> results(ports.size());
    if (ports.size() == 1) {
        Progress progress("programming", 0, options.quiet || options.json || plan.program.dryRun);
        results[0] = RunOne(plan, record, ports[0], false, serialOf(0), progress);
        return results;
    }
    ProgressBoard board(ports, options.quiet || options.json || plan.program.dryRun);
    {
        Workers workers;
        for (size_t i = 0; i < ports.size(); ++i)
            workers.Start([&, i] {
                results[i] = RunOne(plan, record, ports[i], true, serialOf(i), board.slot(i));
            });
    }
    board.Finish();
    return results;
}

bool KeepsRecord(const ProgramRun& plan) {
    return !plan.program.record.empty() && !plan.program.dryRun;
}

// The record's name for the devices' JSON ("" when no record is kept).
std::string RecordName(const ProgramRun& plan) {
    return KeepsRecord(plan) ? plan.program.record : "";
}

// labelled: the line starts with the port already.
std::string DoneText(const ProgramRun& plan, const DeviceResult& result, bool labelled) {
    if (plan.program.dryRun) {
        const bool named = labelled && result.target.find(result.port) != std::string::npos;
        return (named ? "" : result.target + ": ") + result.message + "; " + result.note;
    }
    const Counts& counts = result.counts;
    const double rate = result.seconds > 0 ? counts.bytes / result.seconds : 0;
    char text[256];
    std::snprintf(text, sizeof text,
                  "wrote %zu bytes: %zu flash pages of %u bytes, %zu EEPROM bytes, in %.1f s "
                  "(%.0f bytes/s), %d retr%s",
                  counts.bytes, counts.pages, result.pageSize, counts.eeprom, result.seconds, rate,
                  counts.retries, counts.retries == 1 ? "y" : "ies");
    std::string line = text;
    if (result.serialWritten) line += ", serial number " + std::to_string(*result.serial);
    return line + "; " + result.note;
}

std::string AddressText(const ProgramOptions& program) {
    if (program.address >= 0) return std::to_string(program.address);
    return program.dtr ? "dtr" : "255";
}

// The summary of a run on several ports; returns the exit status.
int Summarize(const ProgramRun& plan, const std::vector<DeviceResult>& results) {
    int worst = 0;
    size_t failures = 0;
    std::string failed;
    for (const DeviceResult& result : results) {
        worst = MoreSevere(worst, result.status);
        if (result.status == 0) continue;
        ++failures;
        failed += (failed.empty() ? "" : ", ") + result.port;
        // Most messages name the device by its port already.
        const bool named = result.message.find(result.port) != std::string::npos;
        ErrorLine("telvaro: " + (named ? "" : result.port + ": ") + result.message);
    }
    const GlobalOptions& options = plan.options;
    if (options.json) {
        json list = json::array();
        for (const DeviceResult& result : results)
            list.push_back(DeviceJson(plan.device, result, RecordName(plan)));
        PrintJson(list);
    } else if (!options.quiet) {
        size_t width = 4;
        for (const DeviceResult& result : results) width = std::max(width, result.port.size());
        const int w = static_cast<int>(width);
        std::printf("%-*s  %-7s  %-16s  %8s  %7s  %7s\n", w, "PORT", "ADDRESS", "RESULT", "BYTES",
                    "RETRIES", "TIME");
        for (const DeviceResult& result : results) {
            std::string word = ResultWord(result, plan.program.dryRun);
            if (result.status != 0) word += " (" + std::to_string(result.status) + ")";
            std::printf("%-*s  %-7s  %-16s  %8zu  %7d  %6.1fs\n", w, result.port.c_str(),
                        AddressText(plan.program).c_str(), word.c_str(), result.counts.bytes,
                        result.counts.retries, result.seconds);
        }
        for (const DeviceResult& result : results)
            if (result.status == 0)
                std::printf("%s: %s\n", result.port.c_str(), DoneText(plan, result, true).c_str());
    }
    if (worst != 0)
        ErrorLine("telvaro: " + std::to_string(failures) + " of " + std::to_string(results.size()) +
                  " devices failed: " + failed);
    return worst;
}

// Tells the record lines that were not written, before the devices' results;
// returns 73 when one was not, else 0.
int CheckRecords(const ProgramRun& plan, const std::vector<DeviceResult>& results) {
    int status = 0;
    for (const DeviceResult& result : results)
        if (result.unrecorded) {
            ErrorLine("telvaro: " + UnrecordedText(plan.program.record, result));
            status = EX_CANTCREAT;
        }
    return status;
}

// The report of a run on one port; returns the run's status (the device's, or 73 for
// its record line).
int ReportOne(const ProgramRun& plan, const DeviceResult& result, int books) {
    const int status = MoreSevere(result.status, books);
    if (result.status != 0) {
        std::fflush(stdout);
        if (plan.options.json) {
            json object = FailureJson(result.kind, result.message, status);
            if (KeepsRecord(plan)) object["recorded"] = !result.unrecorded;
            PrintJson(object);
        }
        ErrorLine("telvaro: " + result.message);
        return status;
    }
    if (plan.options.json) {
        json object = DeviceJson(plan.device, result, RecordName(plan));
        PrintJson(object);
    } else if (!plan.options.quiet || plan.program.dryRun) {
        std::printf("%s\n", DoneText(plan, result, false).c_str());
    }
    return status;
}

}  // namespace

int RunProgram(const GlobalOptions& options, const ProgramOptions& program) {
    CheckOptions(options, program);
    const std::vector<std::string> ports = RequirePorts(options);
    ProgramRun plan{options, program, {}};
    ProgramPlan& device = plan.device;
    device.via = options.via;
    device.trace = options.trace;
    device.quiet = options.quiet;
    device.address = program.address;
    device.entry = EntryOf(program);
    device.policy = PolicyOf(program);
    device.images = LoadImages(program);
    device.requireInfo = ParseInfoRules(program.requireInfo);
    if (!program.serialAt.empty()) device.serialAt = ParseSerialAt(program.serialAt);
    std::unique_ptr<SerialFile> serialFile;
    if (!program.serialFile.empty()) serialFile = std::make_unique<SerialFile>(program.serialFile);
    const std::optional<uint64_t> first =
        device.serialAt ? FirstSerial(plan, serialFile.get(), ports.size()) : std::nullopt;
    std::unique_ptr<RecordFile> record;
    if (KeepsRecord(plan)) record = std::make_unique<RecordFile>(program.record);
    if (serialFile && first && !program.dryRun) ReserveSerials(*serialFile, *first + ports.size());
    // The numbers are spent: the file is free for the station's other runs (the console).
    serialFile.reset();
    const std::vector<DeviceResult> results = RunAll(plan, record.get(), ports, first);
    const int books = CheckRecords(plan, results);
    // Each device's outcome carries its status; the exit status is the same.
    SetOutcomeTold();
    if (ports.size() == 1) return ReportOne(plan, results[0], books);
    return MoreSevere(Summarize(plan, results), books);
}

}  // namespace cli
