#include "program_job.h"

#include <vtx/telvaro.h>

#include <chrono>
#include <thread>

#include "device_ops.h"
#include "failure.h"
#include "line.h"
#include "output.h"

namespace serve {
namespace {

using nlohmann::json;

const char* StepToken(vtx::ProgramStep step) {
    switch (step) {
        case vtx::ProgramStep::Entry:
            return "entry";
        case vtx::ProgramStep::Check:
            return "check";
        case vtx::ProgramStep::Flash:
            return "flash";
        case vtx::ProgramStep::Eeprom:
            return "eeprom";
        case vtx::ProgramStep::Leave:
            return "leave";
        case vtx::ProgramStep::Done:
            return "done";
    }
    return "unknown";
}

const char* EntryToken(vtx::EntryKind kind) {
    switch (kind) {
        case vtx::EntryKind::Address:
            return "address";
        case vtx::EntryKind::DtrPulse:
            return "dtr";
        case vtx::EntryKind::Resume:
            return "resume";
        case vtx::EntryKind::Connected:
            return "connected";
        case vtx::EntryKind::Direct:
            break;
    }
    return "255";
}

// The exit status the tool gives a job's failure.
int StatusOf(const vtx::ProgramResult& result) {
    switch (result.error) {
        case vtx::JobError::None:
            return 0;
        case vtx::JobError::Link:
            return cli::StatusOfLinkError(result.link);
        case vtx::JobError::ImageTooLarge:
        case vtx::JobError::PageTooLong:
        case vtx::JobError::Refused:
            return EX_DATAERR;
        case vtx::JobError::SeveralDevices:
        case vtx::JobError::LoaderOccupied:
        case vtx::JobError::BadJob:
            return EX_USAGE;
        case vtx::JobError::Cancelled:
            return EX_TEMPFAIL;
        case vtx::JobError::GeometryChanged:
        case vtx::JobError::NotLeft:
            return EX_IOERR;
        default:
            return EX_UNAVAILABLE;
    }
}

std::string KindOf(const vtx::ProgramResult& result) {
    return result.error == vtx::JobError::Link ? vtx::Token(result.link) : vtx::Token(result.error);
}

std::string MessageOf(const vtx::ProgramResult& result, const std::string& port) {
    std::string message = "device on " + port + ": " + vtx::Describe(result.error);
    if (result.error == vtx::JobError::Link)
        message += std::string(": ") + vtx::Describe(result.link);
    if (result.page >= 0) message += " (flash page " + std::to_string(result.page) + ")";
    if (result.eepromAddress >= 0)
        message += " (EEPROM byte " + std::to_string(result.eepromAddress) + ")";
    if (!result.refusal.empty()) message += ": " + result.refusal;
    return message;
}

// Where the device was left, and how to finish it when that is not work mode.
std::string LeftNote(const vtx::ProgramResult& result, const vtx::ProgramPolicy& policy) {
    switch (result.left) {
        case vtx::DeviceState::Work:
            return result.step == vtx::ProgramStep::Entry && !result.ok()
                       ? "the device did not enter programming mode"
                       : "device back in work mode";
        case vtx::DeviceState::Loader:
            if (result.flashIncomplete() && policy.leave == vtx::LeavePolicy::Interrupted)
                return "device left in programming mode with its flash incomplete: program it "
                       "again with entry \"resume\" to finish it (or leave \"work\" to return it "
                       "to work mode as it is)";
            if (policy.leave == vtx::LeavePolicy::Interrupted)
                return "device left waiting in its loader, where the resume found it: program "
                       "it again with entry \"resume\" to finish it (or leave \"work\" to "
                       "return it to work mode as it is)";
            return "device left in programming mode (leave \"loader\"): program it with entry "
                   "\"resume\", or program it again with leave \"work\"";
        case vtx::DeviceState::Untouched:
            return "no device was touched: each is where it was";
        case vtx::DeviceState::Unknown:
            break;
    }
    return "device did not acknowledge the return to work mode: it may still be in programming "
           "mode";
}

const char* LeftToken(vtx::DeviceState state) {
    switch (state) {
        case vtx::DeviceState::Work:
            return "work";
        case vtx::DeviceState::Loader:
            return "loader";
        case vtx::DeviceState::Untouched:
            return "untouched";
        case vtx::DeviceState::Unknown:
            break;
    }
    return "unknown";
}

json ImageJson(const std::optional<LoadedImage>& file) {
    if (!file) return {{"image", ""}, {"format", ""}, {"sha256", ""}};
    return {{"image", file->name},
            {"format", cli::ImageFormatToken(file->image.format)},
            {"sha256", file->image.sha256}};
}

json ProgressJson(const vtx::ProgramProgress& progress) {
    const double percent =
        progress.total > 0 ? 100.0 * static_cast<double>(progress.done) / progress.total : 0.0;
    return {{"step", StepToken(progress.step)}, {"done", progress.done},
            {"total", progress.total},          {"page", progress.page},
            {"retries", progress.retries},      {"percent", percent}};
}

struct DeviceOutcome {
    json result;  // as `program --json` gives it
    json record;  // the production record's line
    bool ok = false;
};

// One device on one port, every failure caught into its result.
DeviceOutcome ProgramPort(Job& job, const ProgramRequest& request, size_t index) {
    const std::string& port = request.ports[index];
    const std::string started = cli::UtcNow();
    std::optional<uint64_t> serial;
    if (request.serial) serial = *request.serial + index;
    vtx::MemoryImage eeprom = request.eeprom ? request.eeprom->memory : vtx::MemoryImage{};
    if (serial)
        eeprom.push_back({request.serialAt.address, cli::SerialBytes(*serial, request.serialAt)});

    vtx::ProgramResult result;
    int status = 0;
    std::string kind, message;
    bool opened = true;
    const auto begin = std::chrono::steady_clock::now();
    try {
        CancelScope scope(job);
        DeviceLine line({port, request.via});
        vtx::Programmer programmer(line.link());
        StopHook stop(job, [&programmer] { programmer.Cancel(); });
        programmer.SetProgress([&job, &port](const vtx::ProgramProgress& progress) {
            job.Progress(port, ProgressJson(progress));
        });
        if (!request.requireInfo.empty())
            programmer.SetInfoCheck([&request](const std::vector<uint8_t>& record) {
                return cli::InfoMismatch(request.requireInfo, record);
            });
        result = programmer.Run(request.entry, request.flash ? &request.flash->memory : nullptr,
                                request.eeprom || serial ? &eeprom : nullptr, request.policy);
        status = StatusOf(result);
        if (!result.ok()) kind = KindOf(result), message = MessageOf(result, port);
    } catch (const cli::Failure& failure) {  // the port did not open
        opened = false;
        status = failure.status(), kind = failure.kind(), message = failure.what();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const std::string left =
        opened ? LeftNote(result, request.policy) : "the port did not open: nothing was sent";
    const bool serialWritten = serial && result.ok() && !request.policy.dryRun;

    json flash = ImageJson(request.flash);
    flash["pages"] = result.pagesWritten;
    flash["bytes"] = result.pagesWritten * result.geometry.pageSize();
    json eepromJson = ImageJson(request.eeprom);
    eepromJson["bytes"] = result.eepromWritten;
    DeviceOutcome outcome;
    outcome.ok = status == 0;
    outcome.result = {{"port", port},
                      {"via", request.via},
                      {"programInfo",
                       {{"pageSize", result.geometry.pageSize()},
                        {"pages", result.geometry.pages()},
                        {"eepromSize", result.geometry.eepromSize()},
                        {"spare", result.geometry.spare()}}},
                      {"flash", flash},
                      {"eeprom", eepromJson},
                      {"serial", serial ? json(*serial) : json()},
                      {"retries", result.retries},
                      {"seconds", seconds},
                      {"bytesPerSecond", seconds > 0 ? result.bytesWritten / seconds : 0},
                      // Untouched: each device is where it was, in work mode unless a
                      // resume found it in its loader.
                      {"workMode", result.left == vtx::DeviceState::Work ||
                                       (result.left == vtx::DeviceState::Untouched &&
                                        request.entry.kind != vtx::EntryKind::Resume)},
                      {"leftState", LeftToken(result.left)},
                      {"left", left},
                      {"info", cli::Hex(result.info.data(), result.info.size())}};
    if (request.policy.dryRun) outcome.result["dryRun"] = true;
    if (status != 0) outcome.result.update(cli::FailureJson(kind, message, status));

    const bool refused = kind == vtx::Token(vtx::JobError::Refused);
    outcome.record = {
        {"time", started},
        {"host", cli::HostName()},
        {"port", port},
        {"via", request.via},
        {"address",
         request.entry.kind == vtx::EntryKind::Address ? json(request.entry.address) : json()},
        {"entry", EntryToken(request.entry.kind)},
        {"info", cli::Hex(result.info.data(), result.info.size())},
        {"image", request.flash ? json(request.flash->name) : json()},
        {"sha256", request.flash ? json(request.flash->image.sha256) : json()},
        {"eeprom", request.eeprom ? json{{"image", request.eeprom->name},
                                         {"sha256", request.eeprom->image.sha256}}
                                  : json()},
        {"serial", serial ? json(*serial) : json()},
        {"serialWritten", serialWritten},
        {"result", status == 0 ? (request.policy.dryRun ? "checked" : "ok")
                   : refused   ? "refused"
                               : "failed"},
        {"status", status},
        {"error", kind.empty() ? json() : json(kind)},
        {"message", message},
        {"bytes", result.bytesWritten},
        {"retries", result.retries},
        {"seconds", seconds},
        {"left", left}};
    return outcome;
}

}  // namespace

Production::Production(const std::string& recordPath) {
    if (!recordPath.empty()) m_file = std::make_unique<cli::RecordFile>(recordPath);
}

void Production::Add(const json& entry, bool good) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(entry);
    ++(good ? m_good : m_failed);
    if (m_file && !m_file->Append(entry))
        cli::ErrorLine("telvaro serve: " + m_file->path() + ": a record line could not be written");
}

json Production::Tally() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t all = m_good + m_failed;
    return {{"good", m_good},
            {"failed", m_failed},
            {"yield", all ? json(static_cast<double>(m_good) / all) : json()},
            {"record", m_entries},
            {"recordFile", m_file ? json(m_file->path()) : json()}};
}

std::string Production::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text;
    for (const json& entry : m_entries) text += entry.dump() + "\n";
    return text;
}

void Production::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
    m_good = m_failed = 0;
}

void RunProgram(Job& job, const ProgramRequest& request, Production& production) {
    std::vector<DeviceOutcome> outcomes(request.ports.size());
    {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < request.ports.size(); ++i)
            threads.emplace_back([&, i] {
                outcomes[i] = ProgramPort(job, request, i);
                if (outcomes[i].ok)
                    job.Progress(request.ports[i], {{"step", "done"}, {"percent", 100.0}});
                job.Emit("device", outcomes[i].result);
            });
        for (std::thread& thread : threads) thread.join();
    }
    json devices = json::array();
    bool ok = true;
    for (const DeviceOutcome& outcome : outcomes) {
        devices.push_back(outcome.result);
        ok = ok && outcome.ok;
        if (!request.policy.dryRun) production.Add(outcome.record, outcome.ok);
    }
    json result{{"devices", devices}};
    if (request.serial) result["nextSerial"] = *request.serial + request.ports.size();
    job.Finish(result, ok);
}

}  // namespace serve
