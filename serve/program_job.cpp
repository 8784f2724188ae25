/*
 * Runs one programming request as a job: the request becomes one plan, each port gets a thread
 * that takes its device through the station's run, and the outcomes are gathered into the job's
 * result once all threads have ended. The threads share the plan and the request for reading, and
 * each writes just its own outcome. The production record is shared for writing, so it locks
 * itself; it adds up over successive jobs until it is reset.
 */
#include "program_job.h"

#include <thread>

#include "device_ops.h"
#include "station/program_device.h"
#include "station/text.h"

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
    // Reached only by a value that none of the cases names, as each of them returns.
    return "unknown";
}

// The console's names for the ways to finish or re-run a device.
station::Words ConsoleWords() {
    station::Words words;
    words.resume = "program it again with entry \"resume\"";
    words.resumeWork = "with entry \"resume\" and leave \"work\"";
    words.finishFirst = "entry \"resume\"";
    words.finishFirstWork = "entry \"resume\" and leave \"work\"";
    words.stay = "leave \"loader\"";
    words.byAddress = "use entry \"address\"";
    words.requireInfo = "requireInfo";
    words.serialAt = "serialAt";
    words.resumeChecks = "entry \"resume\" cannot be combined with an address or requireInfo";
    return words;
}

// What all ports have in common. The serial number is left out because it differs from port to
// port; ProgramPort works it out and passes it beside the plan.
station::ProgramPlan PlanOf(const ProgramRequest& request) {
    station::ProgramPlan plan;
    plan.via = request.via;
    // -1 stands for no address, whatever entry.address holds for another kind of entry.
    plan.address = request.entry.kind == vtx::EntryKind::Address ? request.entry.address : -1;
    plan.entry = request.entry;
    plan.policy = request.policy;
    if (request.flash) plan.images.flash = request.flash->image;
    if (request.eeprom) plan.images.eeprom = request.eeprom->image;
    plan.requireInfo = request.requireInfo;
    if (request.serial) plan.serialAt = request.serialAt;
    plan.words = ConsoleWords();
    return plan;
}

// A line's progress as the job's progress record, a retry's note as a log event.
class JobProgress : public station::ProgressSink {
public:
    JobProgress(Job& job, std::string port) : m_job(job), m_port(std::move(port)) {}
    void SetTotal(size_t) override {}
    void Update(size_t) override {}
    void Note(const std::string& line) override {
        m_job.Emit("log", {{"port", m_port}, {"message", line}});
    }
    void Step(const vtx::ProgramProgress& progress) override {
        // A total of 0 gives 0 percent instead of a division by zero; 32 of 128 gives 25.0.
        const double percent =
            progress.total > 0 ? 100.0 * static_cast<double>(progress.done) / progress.total : 0.0;
        m_job.Progress(m_port, {{"step", StepToken(progress.step)},
                                {"done", progress.done},
                                {"total", progress.total},
                                {"page", progress.page},
                                {"retries", progress.retries},
                                {"percent", percent}});
    }

private:
    // A reference, so the job must outlive this sink.
    Job& m_job;
    std::string m_port;
};

struct DeviceOutcome {
    json result;  // as `program --json` gives it, with "leftState" and "info"
    // Status 0 and no lost record line: a well programmed device whose line could not be written
    // is not ok.
    bool ok = false;
};

// One device on one port, every failure caught into its result, its record line
// written as soon as it ends.
DeviceOutcome ProgramPort(Job& job, const ProgramRequest& request, const station::ProgramPlan& plan,
                          size_t index, Production& production) {
    const std::string& port = request.ports[index];
    std::optional<uint64_t> serial;
    // Numbers follow the position in the request, not the order of finishing: a first serial of
    // 100 gives the third port 102, even if the others fail.
    if (request.serial) serial = *request.serial + index;
    CancelScope scope(job);
    JobProgress progress(job, port);
    station::DeviceResult result = station::ProgramDevice(plan, port, true, serial, progress);
    // A dry run leaves neither a record line nor a count in the tally. Good or failed is judged by
    // the status alone, as whether the line is written shows only when Add returns.
    if (!request.policy.dryRun)
        result.unrecorded = !production.Add(station::RecordLine(plan, result), result.status == 0);
    const std::string record = request.policy.dryRun ? "" : production.RecordPath();
    DeviceOutcome outcome;
    outcome.ok = result.status == 0 && !result.unrecorded;
    outcome.result = station::DeviceJson(plan, result, record);
    outcome.result["leftState"] = station::LeftToken(result.left);
    outcome.result["info"] = station::Hex(result.info.data(), result.info.size());
    return outcome;
}

}  // namespace

Production::Production(const std::string& recordPath) : m_path(recordPath) {
    if (!recordPath.empty()) m_file = std::make_unique<station::RecordFile>(recordPath);
}

// The entry is kept and counted before the file is tried, so after false it is missing from the
// file only. The lock is held over the append too: devices finishing together cannot mix their
// lines, and the file has them in the order of m_entries.
bool Production::Add(const json& entry, bool good) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(entry);
    ++(good ? m_good : m_failed);
    if (!m_file || m_file->Append(entry)) return true;
    station::ErrorLine("telvaro serve: " + m_file->path() + ": a record line could not be written");
    return false;
}

// The yield is null while nothing is counted, which avoids 0/0; 3 good and 1 failed give 0.75.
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

// Empties the memory and the counts only; lines already appended to the record file stay there.
void Production::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
    m_good = m_failed = 0;
}

void RunProgram(Job& job, const ProgramRequest& request, Production& production) {
    const station::ProgramPlan plan = PlanOf(request);
    // Sized before the threads start and not resized after, so each can write its own element
    // without a lock.
    std::vector<DeviceOutcome> outcomes(request.ports.size());
    {
        std::vector<std::thread> threads;
        // The index is captured by value because the loop changes it while threads run; the
        // references hold because the threads are joined before this function returns.
        for (size_t i = 0; i < request.ports.size(); ++i)
            threads.emplace_back([&, i] {
                outcomes[i] = ProgramPort(job, request, plan, i, production);
                if (outcomes[i].ok)
                    job.Progress(request.ports[i], {{"step", "done"}, {"percent", 100.0}});
                job.Emit("device", outcomes[i].result);
            });
        // Needed before the vector goes, as destroying a joinable thread ends the program; it also
        // makes the outcomes complete for the loop below.
        for (std::thread& thread : threads) thread.join();
    }
    json devices = json::array();
    bool ok = true;
    for (const DeviceOutcome& outcome : outcomes) {
        devices.push_back(outcome.result);
        ok = ok && outcome.ok;
    }
    json result{{"devices", devices}};
    // Moves on by the number of ports, failed ones included: 100 with three ports gives 103.
    if (request.serial) result["nextSerial"] = *request.serial + request.ports.size();
    job.Finish(result, ok);
}

}  // namespace serve
