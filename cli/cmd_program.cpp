// program: writes flash and EEPROM images (and serial numbers) into the devices on
// one or more ports, each on its own thread, and reports each device and the run.
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "commands.h"
#include "failure.h"
#include "output.h"
#include "program_device.h"
#include "signals.h"

namespace cli {
namespace {

using nlohmann::json;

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

constexpr uint64_t kMaxSerial = 0x7FFFFFFFFFFFFFFF;

// The first serial number of the run: the file's, else --serial's.
std::optional<uint64_t> FirstSerial(const ProgramPlan& plan, const SerialFile* file,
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
    if (devices > kMaxSerial - *first)
        throw Failure(EX_USAGE,
                      "serial numbers from " + std::to_string(*first) + " for " +
                          std::to_string(devices) + " device(s) pass " +
                          std::to_string(kMaxSerial) + "; nothing written",
                      "serialTooLarge");
    const unsigned bits = 8 * plan.serialAt->bytes;
    const uint64_t last = *first + devices - 1;
    if (bits < 64 && (last >> bits) != 0)
        throw Failure(EX_USAGE,
                      "serial number " + std::to_string(last) + " does not fit " +
                          std::to_string(plan.serialAt->bytes) + " bytes; nothing written",
                      "serialTooLarge");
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

std::string ResultWord(const DeviceResult& result, bool dryRun) {
    if (result.status == 0) return dryRun ? "checked" : "ok";
    if (result.kind == "interrupted") return "interrupted";
    if (result.kind == "wrongDevice" || result.kind == "noInfo") return "refused";
    return "failed";
}

json RecordEntry(const ProgramPlan& plan, const DeviceResult& result) {
    const ProgramOptions& program = plan.program;
    const Images& images = plan.images;
    const auto image = [](const std::optional<Image>& file) {
        return file ? json{{"image", file->path}, {"sha256", file->sha256}} : json();
    };
    return {{"time", result.startedUtc},
            {"host", HostName()},
            {"port", result.port},
            {"via", plan.options.via},
            {"address", program.address >= 0 ? json(program.address) : json()},
            {"entry", program.resume        ? "resume"
                      : program.address >= 0 ? "address"
                      : program.dtr          ? "dtr"
                                             : "255"},
            {"info", Hex(result.info.data(), result.info.size())},
            {"image", images.flash ? json(images.flash->path) : json()},
            {"sha256", images.flash ? json(images.flash->sha256) : json()},
            {"eeprom", image(images.eeprom)},
            {"serial", result.serial ? json(*result.serial) : json()},
            {"serialWritten", result.serialWritten},
            {"result", ResultWord(result, false)},
            {"status", result.status},
            {"error", result.kind.empty() ? json() : json(result.kind)},
            {"message", result.message},
            {"bytes", result.counts.bytes},
            {"retries", result.counts.retries},
            {"seconds", result.seconds},
            {"left", result.note}};
}

// One device's run and its record line.
DeviceResult RunOne(const ProgramPlan& plan, const RecordFile* record, const std::string& port,
                    bool labelled, std::optional<uint64_t> serial,
                    ProgressSink& progress) {
    DeviceResult result = ProgramDevice(plan, port, labelled, serial, progress);
    if (record && !plan.program.dryRun)
        result.unrecorded = !record->Append(RecordEntry(plan, result));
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

std::vector<DeviceResult> RunAll(const ProgramPlan& plan, const RecordFile* record,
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

std::string UnrecordedText(const ProgramPlan& plan, const DeviceResult& result) {
    return plan.program.record + ": the record of " + result.port + " could not be written";
}

bool KeepsRecord(const ProgramPlan& plan) {
    return !plan.program.record.empty() && !plan.program.dryRun;
}

json ResultJson(const ProgramPlan& plan, const DeviceResult& result) {
    const auto image = [](const std::string& path, const std::optional<Image>& file) {
        return json{{"image", path},
                    {"format", file ? ImageFormatToken(file->format) : ""},
                    {"sha256", file ? file->sha256 : ""}};
    };
    json flash = image(plan.program.flash, plan.images.flash);
    flash["pages"] = result.counts.pages;
    flash["bytes"] = result.counts.pages * result.pageSize;
    json eeprom = image(plan.program.eeprom, plan.images.eeprom);
    eeprom["bytes"] = result.counts.eeprom;
    json object{{"port", result.port},
                {"via", plan.options.via},
                {"programInfo",
                 {{"pageSize", result.pageSize},
                  {"pages", result.pages},
                  {"eepromSize", result.eepromSize},
                  {"spare", result.spare}}},
                {"flash", flash},
                {"eeprom", eeprom},
                {"serial", result.serial ? json(*result.serial) : json()},
                {"retries", result.counts.retries},
                {"seconds", result.seconds},
                {"bytesPerSecond", result.seconds > 0 ? result.counts.bytes / result.seconds : 0},
                {"workMode", result.note == "device back in work mode"},
                {"left", result.note}};
    if (plan.program.dryRun && result.status == 0) object["dryRun"] = result.message;
    if (KeepsRecord(plan)) object["recorded"] = !result.unrecorded;
    object["status"] = result.status;
    if (result.status != 0)
        object.update(FailureJson(result.kind, result.message, result.status));
    else if (result.unrecorded)
        object.update(FailureJson("record", UnrecordedText(plan, result), EX_CANTCREAT));
    return object;
}

// labelled: the line starts with the port already.
std::string DoneText(const ProgramPlan& plan, const DeviceResult& result, bool labelled) {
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
int Summarize(const ProgramPlan& plan, const std::vector<DeviceResult>& results) {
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
        for (const DeviceResult& result : results) list.push_back(ResultJson(plan, result));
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
int CheckRecords(const ProgramPlan& plan, const std::vector<DeviceResult>& results) {
    int status = 0;
    for (const DeviceResult& result : results)
        if (result.unrecorded) {
            ErrorLine("telvaro: " + UnrecordedText(plan, result));
            status = EX_CANTCREAT;
        }
    return status;
}

// The report of a run on one port; returns the run's status (the device's, or 73 for
// its record line).
int ReportOne(const ProgramPlan& plan, const DeviceResult& result, int books) {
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
        json object = ResultJson(plan, result);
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
    ProgramPlan plan{options, program, LoadImages(program), ParseInfoRules(program.requireInfo),
                     std::nullopt};
    if (!program.serialAt.empty()) plan.serialAt = ParseSerialAt(program.serialAt);
    std::unique_ptr<SerialFile> serialFile;
    if (!program.serialFile.empty()) serialFile = std::make_unique<SerialFile>(program.serialFile);
    const std::optional<uint64_t> first =
        plan.serialAt ? FirstSerial(plan, serialFile.get(), ports.size()) : std::nullopt;
    std::unique_ptr<RecordFile> record;
    if (KeepsRecord(plan)) record = std::make_unique<RecordFile>(program.record);
    if (serialFile && first && !program.dryRun) ReserveSerials(*serialFile, *first + ports.size());
    const std::vector<DeviceResult> results = RunAll(plan, record.get(), ports, first);
    const int books = CheckRecords(plan, results);
    // Each device's outcome carries its status; the exit status is the same.
    SetOutcomeTold();
    if (ports.size() == 1) return ReportOne(plan, results[0], books);
    return MoreSevere(Summarize(plan, results), books);
}

}  // namespace cli
