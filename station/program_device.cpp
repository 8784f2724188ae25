// One device's programming run: the library's engine does the run and decides every
// rule; this file runs it by the plan and tells the result in words, with the token
// and status of the outcome table.
#include "station/program_device.h"

#include <chrono>
#include <cstdio>

#include "station/failure.h"
#include "station/line.h"
#include "station/outcome.h"
#include "station/signals.h"
#include "station/text.h"

namespace station {
namespace {

using vtx::JobError;

// Shared by the messages for a broken link, changed program information and an interruption, so
// that each tells how far the device got.
std::string WrittenSoFar(const vtx::ProgramResult& job) {
    return std::to_string(job.pagesWritten) + " flash pages and " +
           std::to_string(job.eepromWritten) + " EEPROM bytes written so far";
}

// The EEPROM bytes to write: the image's, then the serial number's over them.
vtx::MemoryImage EepromOf(const ProgramPlan& plan, std::optional<uint64_t> serial) {
    // Stays empty when there is neither an EEPROM image nor a serial number to place; RunDevice
    // then passes the engine a null pointer.
    vtx::MemoryImage runs;
    if (plan.images.eeprom) runs = ToMemoryImage(*plan.images.eeprom);
    // Needs both a place and a number. Serial 300 at 16:4 adds the run 2C 01 00 00 at address 16,
    // after the image's runs so that it takes precedence over them.
    if (plan.serialAt && serial)
        runs.push_back({plan.serialAt->address, SerialBytes(*serial, *plan.serialAt)});
    return runs;
}

// Refuses a device whose information record differs from --require-info; the kind of
// refusal is kept for the message.
struct InfoGuard {
    // A reference: the plan has to outlive the guard.
    const ProgramPlan& plan;
    std::string target;
    // Empty until the guard refuses. FailureOf then uses it as the outcome token, so the values
    // set below must be tokens OutcomeOf knows.
    std::string kind;

    // An empty return accepts the device; any other text is the refusal, which FailureOf later
    // finds in job.refusal.
    std::string operator()(const std::vector<uint8_t>& record) {
        // Handled apart from a mismatch: InfoMismatch would report a record of 0 bytes and the
        // device would be called the wrong one, though it may merely be waiting in its loader.
        if (record.empty()) {
            kind = "noInfo";
            return target + " gave no information record, so " + plan.words.requireInfo +
                   " cannot be checked (a device waiting in its loader answers no information "
                   "query: finish it with " +
                   plan.words.finishFirst + ", without " + plan.words.requireInfo + ")";
        }
        const std::string mismatch = InfoMismatch(plan.requireInfo, record);
        if (mismatch.empty()) return "";
        kind = "wrongDevice";
        return target + ": information record differs from " + plan.words.requireInfo + " (" +
               mismatch + "): not the device this image is for";
    }
};

// Shows the engine's progress: the bar, and a note before each retry.
class ProgressRelay {
public:
    // Keeps references to both arguments, so the sink and the plan must outlive the relay.
    ProgressRelay(ProgressSink& sink, const ProgramPlan& plan) : m_sink(sink), m_plan(plan) {}
    void operator()(const vtx::ProgramProgress& step) {
        m_sink.Step(step);
        // The clock starts with the first progress step, so whatever the engine does before it is
        // not counted in the seconds or the transfer rate.
        if (!m_started) m_start = std::chrono::steady_clock::now();
        m_started = true;
        // The sink hears of a total only when it changes. The remembered value starts at 0, so a
        // total of 0 is not announced.
        if (step.total != m_total) m_sink.SetTotal(m_total = step.total);
        // A step without a link error only moves the bar. A step that announces a retry leaves the
        // bar where it is and goes on to the note.
        if (step.retryAfter == vtx::LinkError::None) return m_sink.Update(step.done);
        // Quiet drops just the retry notes; Step, SetTotal and Update have been served by then.
        if (m_plan.quiet) return;
        // A negative page marks an EEPROM step, which is named by its address instead.
        const std::string what = step.page >= 0
                                     ? "page " + std::to_string(step.page)
                                     : "EEPROM byte " + std::to_string(step.eepromAddress);
        // A refusal reads "page 5 refused, retry 1 of 3", any other link error "page 5: ..., retry
        // 1 of 3" with the library's words in between.
        const std::string how = step.retryAfter == vtx::LinkError::Refused
                                    ? " refused"
                                    : std::string(": ") + vtx::Describe(step.retryAfter);
        m_sink.Note(what + how + ", retry " + std::to_string(step.retries) + " of " +
                    std::to_string(m_plan.policy.retries) +
                    " after reading the program information again");
    }
    // Measures up to the moment of the call, so it belongs right after the run. It is 0 when no
    // step was reported, which DeviceJson checks before dividing.
    double Seconds() const {
        if (!m_started) return 0;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }

private:
    ProgressSink& m_sink;
    const ProgramPlan& m_plan;
    // The total last given to the sink, kept to notice a change.
    size_t m_total = 0;
    bool m_started = false;
    std::chrono::steady_clock::time_point m_start;
};

// Where the job left the device, in words.
std::string NoteOf(const ProgramPlan& plan, const vtx::ProgramResult& job) {
    // Comes before the switch because the state alone would give "back in work mode" for a device
    // that never left it.
    if (!job.entered && job.left == vtx::DeviceState::Work)
        return "the device did not enter programming mode";
    switch (job.left) {
        case vtx::DeviceState::Work:
            return "device back in work mode";
        case vtx::DeviceState::Untouched:
            // Both conditions matter: on a resume the devices that answered are already in their
            // loaders, so "did not enter programming mode" would mislead.
            if (plan.entry.kind == vtx::EntryKind::Resume && job.error == JobError::SeveralDevices)
                return "none was touched: each stays in its loader";
            return plan.entry.kind == vtx::EntryKind::Resume
                       ? "nothing was sent that moves a device: a device waiting in its "
                         "loader stays there"
                       : "the device did not enter programming mode";
        case vtx::DeviceState::Unknown:
            return "device did not acknowledge the return to work mode: it may still be in "
                   "programming mode";
        // The words for a device still in its loader depend on the plan and on the state of its
        // flash, so they are chosen below the switch.
        case vtx::DeviceState::Loader:
            break;
    }
    // Tested first: when the plan asked for the device to stay in its loader, this is the note
    // whether or not the flash is complete.
    if (plan.policy.leave == vtx::LeavePolicy::Loader)
        return "device left in programming mode (" + plan.words.stay + ")";
    // A resume that did not leave the flash incomplete left the device as it was found, so the
    // note must not speak of incomplete flash.
    if (plan.entry.kind == vtx::EntryKind::Resume && !job.flashIncomplete())
        return "device left waiting in its loader, where the resume found it: " +
               plan.words.resume + " to finish it (or " + plan.words.resumeWork +
               " to return it to work mode as it is)";
    return "device left in programming mode with its flash incomplete: " + plan.words.resume +
           " to finish it (or " + plan.words.resumeWork + " to return it to work mode as it is)";
}

// The longest relay path through which pages of pageSize can be written, by the
// library's own rule (-1: none); the line's path is put back afterwards.
int MostHopsFor(Line& line, int pageSize) {
    // Starts from a direct line and lengthens the path by one hop per turn until a page no longer
    // fits. If pages fit with 0, 1 and 2 hops but not with 3, the result is 2; if they do not fit
    // even directly, it stays -1.
    CPgmComm& device = line.device();
    constexpr int kLongestPath = 127;  // a frame's length byte holds 2 bytes per hop
    int most = -1;
    device.RelayThrough(-1);
    for (int hops = 0; hops <= kLongestPath && device.CanWritePage(pageSize); ++hops) {
        most = hops;
        device.RelayThrough(0);
    }
    line.UseRelayPath();
    return most;
}

// Finds what was too large by testing the flash image, then the EEPROM image, and blaming the
// serial number if both fit. Call it only after ImageTooLarge: the last return dereferences
// serialAt without a test.
std::string TooLargeText(const ProgramPlan& plan, const vtx::ProgramResult& job) {
    const RP_PRGINFO& geometry = job.geometry;
    // Widened before multiplying so that the product is computed in 64 bits; 256 pages of 128
    // bytes give 32768.
    const uint64_t flashSize = uint64_t{geometry.pageSize()} * geometry.pages();
    const auto text = [](const Image& image, uint64_t capacity, const std::string& memory) {
        char end[32];
        // End() is one past the last byte, so an End() of 33000 is reported as reaching 0x80E7.
        // The lambda is called only when End() exceeds a capacity, so it is at least 1 and the
        // subtraction cannot wrap.
        std::snprintf(end, sizeof end, "0x%llX", static_cast<unsigned long long>(image.End() - 1));
        return image.path + ": image does not fit: it reaches address " + end + " (" +
               std::to_string(image.End()) + " bytes) but the " + memory + " holds " +
               std::to_string(capacity) + " bytes";
    };
    if (plan.images.flash && plan.images.flash->End() > flashSize)
        return text(*plan.images.flash, flashSize, "device's flash") + " (" +
               std::to_string(geometry.pages()) + " pages of " +
               std::to_string(geometry.pageSize()) + ")";
    if (plan.images.eeprom && plan.images.eeprom->End() > geometry.eepromSize())
        return text(*plan.images.eeprom, geometry.eepromSize(), "device's EEPROM");
    return plan.words.serialAt + " " + std::to_string(plan.serialAt->address) + ":" +
           std::to_string(plan.serialAt->bytes) + " reaches past the device's " +
           std::to_string(geometry.eepromSize()) + "-byte EEPROM";
}

// Only for failures in the Flash or Eeprom step, which FailureOf makes sure of. A failure in
// another step would be worded as an EEPROM byte.
std::string LinkFailureText(const vtx::ProgramResult& job) {
    const std::string what = job.step == vtx::ProgramStep::Flash
                                 ? "page " + std::to_string(job.page)
                                 : "EEPROM byte " + std::to_string(job.eepromAddress);
    // One retry gives "after 1 retry"; 0 or 2 give "retries".
    const std::string detail = "after " + std::to_string(job.retries) + " retr" +
                               (job.retries == 1 ? "y" : "ies") + "; " + WrittenSoFar(job);
    // No reply and a refusal get sentences of their own; the remaining link errors use the
    // library's description.
    if (job.link == vtx::LinkError::NoReply)
        return "device stopped answering at " + what + " (no reply " + detail + ")";
    if (job.link == vtx::LinkError::Refused)
        return what + " refused by the device (" + detail + ")";
    return what + ": " + vtx::Describe(job.link) + " (" + detail + ")";
}

// A failure named by its row of the outcome table.
Failure Named(const Outcome& outcome, const std::string& message) {
    // Status and token come from the same row, so the exit code and the reported kind cannot
    // disagree.
    return Failure(outcome.exitStatus, message, outcome.token);
}

Failure Named(const std::string& token, const std::string& message) {
    return Named(OutcomeOf(token), message);
}

// The failure of the entry into programming mode, in words.
Failure EntryFailure(const ProgramPlan& plan, Line& line, const std::string& target,
                     const vtx::ProgramResult& job) {
    // A negative address means the plan names no device, and the information query then went to
    // 255. The advice in the messages below turns on this.
    const int address = plan.address;
    const bool resume = plan.entry.kind == vtx::EntryKind::Resume;
    const Outcome& outcome = OutcomeOf(job);
    // Empty when no link error was recorded, so the messages can append it without a test.
    const std::string phrase =
        job.link == vtx::LinkError::None ? "" : std::string(" (") + vtx::Describe(job.link) + ")";
    switch (job.error) {
        case JobError::SeveralDevices:
            // Several devices can show up at three points, and the order of the tests tells them
            // apart. This one is a resume that has not started on the flash: the devices all wait
            // at 254, and only taking the others off the line helps.
            if (resume && !job.flashStarted)
                return Named(outcome, "several devices wait in their loaders at 254 on " +
                                          line.path() + phrase +
                                          ": a resume reaches every one of them, so leave one of "
                                          "them on the line and resume again");
            // Programming mode was already entered when a second answer came. A resume that had
            // started on the flash also arrives here, which is why the text still depends on
            // resume.
            if (job.entered)
                return Named(outcome,
                             "a second device answered " +
                                 (resume ? std::string("at 254")
                                         : "after " + target +
                                               " took the command that enters programming mode") +
                                 " (a late answer or a doubled reply on " + line.path() + "): " +
                                 (resume         ? std::string("leave one device in its loader on "
                                                                       "the line")
                                  : address >= 0 ? std::string("give each device an address of "
                                                               "its own")
                                                 : plan.words.byAddress +
                                                       " to reach one device by its own address"));
            // What remains is the information query before entry: the entry command was held back
            // because it would have reached all who answered.
            return Named(outcome,
                         "more than one device answered the information query " +
                             (address >= 0 ? "at address " + std::to_string(address)
                                           : std::string("at 255")) +
                             " on " + line.path() + phrase +
                             ": the command that enters programming mode would reach them "
                             "all; " +
                             (address >= 0 ? "give each device an address of its own"
                                           : plan.words.byAddress +
                                                 " to reach one device by its own address"));
        // Pages go to 254, so a device already waiting there would take them along with the target
        // or instead of it. That is why the run stops before entry and the message asks to finish
        // that device first.
        case JobError::LoaderOccupied:
            return Named(outcome, "a device is already waiting in its loader on " + line.path() +
                                      " (it answers at 254: left there by an earlier run, "
                                      "perhaps " +
                                      target +
                                      " itself), and it would take any page sent now: finish it "
                                      "first with " +
                                      plan.words.finishFirst + " (or return it to work mode with " +
                                      plan.words.finishFirstWork + ")");
        case JobError::NotAcknowledged:
            return Named(outcome, target +
                                      " did not acknowledge the command that enters programming "
                                      "mode" +
                                      phrase);
        case JobError::NoProgramInfo:
            return Named(outcome, target + " did not give its program information" + phrase);
        // A device in its loader cannot answer the checks asked for, so a resume combined with
        // them is refused instead of running unchecked.
        case JobError::ResumeUnchecked:
            return Named(outcome, plan.words.resumeChecks +
                                      ": a device waiting in its loader answers neither, so a "
                                      "resume writes whichever device waits at 254; nothing was "
                                      "sent");
        case JobError::NoLoader:
            return Named(outcome, "no device is waiting in its loader on " + line.path() +
                                      " (nothing answers at 254): nothing to resume");
        // Also takes link errors outside the Flash and Eeprom steps, handed on by FailureOf. The
        // echo hint is added only here.
        default:
            return Named(outcome, target + ": " + vtx::Describe(job.error) + phrase +
                                      EchoHint(line.device()));
    }
}

// A stop asked by a signal, or by the face (the console's Stop) on this thread's
// cancel check.
Failure Interrupted(const vtx::ProgramResult& job) {
    // Zero means that no signal came and the stop was asked through the cancel check. A signal
    // gives the shell's customary status, such as 130 for SIGINT (128 + 2); otherwise the outcome
    // table supplies it.
    const int signal = StopSignal();
    const std::string by =
        signal ? "interrupted by " + SignalName(signal) : "interrupted by a stop";
    return Failure(
        signal ? 128 + signal : ExitStatusOf("interrupted"),
        by + (job.step == vtx::ProgramStep::Entry ? std::string(" while entering programming mode")
                                                  : " (" + WrittenSoFar(job) + ")"),
        "interrupted");
}

// The job's failure in words, with its token and exit status from the outcome table.
Failure FailureOf(const ProgramPlan& plan, Line& line, const std::string& target,
                  const InfoGuard& guard, const vtx::ProgramResult& job) {
    // Decides only the wording and the row of the outcome table; what went wrong was settled by
    // the engine. Errors without a case here go to EntryFailure.
    switch (job.error) {
        case JobError::Cancelled:
            return Interrupted(job);
        case JobError::Refused:
            // The token is the kind the guard noted while refusing, so this must be the same guard
            // object the engine called.
            return Named(guard.kind, job.refusal);
        case JobError::ImageTooLarge: {
            // True when each image fits or is absent, which leaves the serial number as the cause.
            // TooLargeText reaches the same verdict by its own tests; change both together, or the
            // token and the message will disagree.
            const bool serial =
                (!plan.images.flash ||
                 plan.images.flash->End() <=
                     uint64_t{job.geometry.pageSize()} * job.geometry.pages()) &&
                (!plan.images.eeprom || plan.images.eeprom->End() <= job.geometry.eepromSize());
            return Named(serial ? "serialTooLarge" : "imageTooLarge", TooLargeText(plan, job));
        }
        case JobError::PageTooLong: {
            // Tries out path lengths on the line's device and then restores the path, so the hop
            // count below is still that of the plan.
            const int most = MostHopsFor(line, static_cast<int>(job.geometry.pageSize()));
            return Named(
                OutcomeOf(job),
                target + ": flash pages of " + std::to_string(job.geometry.pageSize()) +
                    " bytes do not fit a frame through a relay path of " +
                    std::to_string(line.via().size()) + " hops (" +
                    (most < 0 ? std::string("not even on a direct line")
                              : "at most " + std::to_string(most) + " hops for this page size") +
                    ")");
        }
        case JobError::GeometryChanged:
            // Page size and count decide how writes are cut, so going on with values that differ
            // from those at the start could misplace data.
            return Named(OutcomeOf(job), target +
                                             ": the program information changed on the read "
                                             "before a retry, so no further write is sized by "
                                             "it (" +
                                             WrittenSoFar(job) + ")");
        case JobError::NotLeft:
            // A failure even though all data was written, because the device may not be running
            // its program.
            return Named(OutcomeOf(job), target +
                                             ": the device did not acknowledge the return to "
                                             "work mode (everything was written)");
        case JobError::Link:
            // In these two steps the job knows the page or address it stopped at. A link error
            // elsewhere belongs to the entry and is worded there.
            if (job.step == vtx::ProgramStep::Flash || job.step == vtx::ProgramStep::Eeprom)
                return Named(OutcomeOf(job), LinkFailureText(job));
            return EntryFailure(plan, line, target, job);
        default:
            return EntryFailure(plan, line, target, job);
    }
}

// Uses the planned counts, since a dry run writes nothing. Typical text: "would write 12 flash
// pages of 128 bytes and 4 EEPROM bytes (serial number 300 at 16)".
std::string DryRunText(const ProgramPlan& plan, const vtx::ProgramResult& job,
                       std::optional<uint64_t> serial) {
    std::string text = "would write " + std::to_string(job.pagesPlanned) + " flash pages of " +
                       std::to_string(job.geometry.pageSize()) + " bytes";
    if (plan.policy.eraseRest) text += " (with the untouched ones erased)";
    text += " and " + std::to_string(job.eepromPlanned) + " EEPROM bytes";
    if (serial && plan.serialAt)
        text += " (serial number " + std::to_string(*serial) + " at " +
                std::to_string(plan.serialAt->address) + ")";
    return text;
}

// Called before the job is tested for success, so a failed run also reports its geometry, counts
// and retries.
void TakeJob(const vtx::ProgramResult& job, DeviceResult& result) {
    result.info = job.info;
    result.pageSize = job.geometry.pageSize(), result.pages = job.geometry.pages();
    result.eepromSize = job.geometry.eepromSize(), result.spare = job.geometry.spare();
    result.counts.pages = job.pagesWritten;
    result.counts.eeprom = job.eepromWritten;
    result.counts.bytes = job.bytesWritten;
    result.counts.retries = job.retries;
    result.counts.flashStarted = job.flashStarted;
    result.plannedPages = job.pagesPlanned;
}

// Fills result step by step and throws on failure. The result belongs to ProgramDevice, so what
// was filled in before the throw still reaches the JSON and the record.
void RunDevice(const ProgramPlan& plan, Line& line, ProgressSink& progress, DeviceResult& result) {
    result.target = plan.address >= 0 ? line.DeviceText(plan.address) : "device on " + line.path();
    // Without an address and without relays the line keeps the path it was opened with.
    if (plan.address >= 0 || !plan.via.empty()) line.UseRelayPath();
    vtx::Programmer engine(line.device());
    // The guard and the relay are locals that the engine's callbacks refer to, so they must live
    // until Run returns.
    InfoGuard guard{plan, result.target, ""};
    // The check is installed only when there are rules, so a plan without them does not refuse a
    // device for giving no record. The lambda refers to the guard because a copy would keep its
    // kind to itself and FailureOf would find it empty.
    if (!plan.requireInfo.empty())
        engine.SetInfoCheck([&guard](const std::vector<uint8_t>& record) { return guard(record); });
    ProgressRelay relay(progress, plan);
    // By reference for the same reason: Seconds needs the start time stored in this very relay.
    engine.SetProgress([&relay](const vtx::ProgramProgress& step) { relay(step); });

    // Kept optional so that "no flash image" reaches the engine as a null pointer and not as an
    // image without data.
    const std::optional<vtx::MemoryImage> flash =
        plan.images.flash ? std::optional<vtx::MemoryImage>(ToMemoryImage(*plan.images.flash))
                          : std::nullopt;
    const vtx::MemoryImage eeprom = EepromOf(plan, result.serial);
    // The engine gets pointers to the two local images, which outlive the call.
    const vtx::ProgramResult job = engine.Run(plan.entry, flash ? &*flash : nullptr,
                                              eeprom.empty() ? nullptr : &eeprom, plan.policy);
    // Before the result is judged, so that the trace is written out for failed runs too.
    line.FlushTrace();
    // Read at once, before the texts are built, since the clock is still running.
    result.seconds = relay.Seconds();
    TakeJob(job, result);
    // Note and state are set before the throw below because the failure message, the JSON and the
    // record all use them.
    result.note = NoteOf(plan, job);
    result.left = job.left;
    if (!job.ok()) {
        const Failure failure = FailureOf(plan, line, result.target, guard, job);
        // Tests flashStarted and not the page count: a run that began on the flash but completed
        // no page must not claim that nothing was written.
        const bool nothing = !job.flashStarted && job.eepromWritten == 0;
        // Rebuilds the failure with the same status and kind and a longer message, for example
        // "...; nothing written; device back in work mode".
        throw Failure(
            failure.status(),
            std::string(failure.what()) + (nothing ? "; nothing written" : "") + "; " + result.note,
            failure.kind());
    }
    // Reached only on success, and true only if a real run had both a number and a place for it.
    result.serialWritten = !plan.policy.dryRun && result.serial && plan.serialAt;
    // The status stays 0, and DeviceJson shows this message under "dryRun".
    if (plan.policy.dryRun) result.message = DryRunText(plan, job, result.serial);
}

}  // namespace

// Turns failures into fields of the result instead of letting them out, so a caller handling
// several ports gets a result for each.
DeviceResult ProgramDevice(const ProgramPlan& plan, const std::string& port, bool labelled,
                           std::optional<uint64_t> serial, ProgressSink& progress) {
    DeviceResult result;
    result.port = port;
    result.serial = serial;
    result.startedUtc = UtcNow();
    // Holds if the Line constructor throws. Once the port is open and the engine has run,
    // RunDevice replaces it.
    result.note = "the port did not open: nothing was sent";
    try {
        // Scoped to the try block, so the line is gone before the result is returned, also after a
        // failure.
        Line line(port, plan.via, plan.trace, labelled);
        RunDevice(plan, line, progress, result);
    } catch (const Failure& failure) {
        result.status = failure.status();
        // A failure without a kind of its own gets one derived from its exit status, so the
        // "error" field of the record is not left empty.
        result.kind = failure.kind().empty() ? KindOfStatus(failure.status()) : failure.kind();
        result.message = failure.what();
    } catch (const std::exception& error) {
        // Exceptions other than Failure are reported as internal errors; whatever RunDevice had
        // already filled in is kept.
        result.status = EX_SOFTWARE;
        result.kind = "software";
        result.message = error.what();
    }
    return result;
}

// Status 0 decides first. The two kinds set by InfoGuard count as "refused", which sets a device
// that was turned away apart from one whose programming failed.
std::string ResultWord(const DeviceResult& result, bool dryRun) {
    if (result.status == 0) return dryRun ? "checked" : "ok";
    if (result.kind == "interrupted") return "interrupted";
    if (result.kind == "wrongDevice" || result.kind == "noInfo") return "refused";
    return "failed";
}

// The switch names each state and has no default, so a compiler can warn when a new one is added.
// Unknown leaves it for the shared return.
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

// Names the port, so that with several ports it is clear whose record is missing.
std::string UnrecordedText(const std::string& record, const DeviceResult& result) {
    return record + ": the record of " + result.port + " could not be written";
}

// Builds the report for one device. Its main keys are present whatever the outcome; "dryRun",
// "recorded" and the failure fields are added only when they apply.
nlohmann::json DeviceJson(const ProgramPlan& plan, const DeviceResult& result,
                          const std::string& record) {
    using nlohmann::json;
    // An absent image gives empty strings, so the keys are there either way. RecordLine uses null
    // for the same case.
    const auto image = [](const std::optional<Image>& file) {
        return json{{"image", file ? file->path : ""},
                    {"format", file ? ImageFormatToken(file->format) : ""},
                    {"sha256", file ? file->sha256 : ""}};
    };
    json flash = image(plan.images.flash);
    flash["pages"] = result.counts.pages;
    // Counts whole pages: 12 pages of 128 bytes give 1536. The transfer rate below uses the
    // engine's own byte count instead.
    flash["bytes"] = result.counts.pages * result.pageSize;
    json eeprom = image(plan.images.eeprom);
    eeprom["bytes"] = result.counts.eeprom;
    json object{{"port", result.port},
                {"via", plan.via},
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
                // Untouched: each device is where it was, in work mode unless a resume
                // found it in its loader.
                {"workMode", result.left == vtx::DeviceState::Work ||
                                 (result.left == vtx::DeviceState::Untouched &&
                                  plan.entry.kind != vtx::EntryKind::Resume)},
                {"left", result.note}};
    // Only on success, because after a failure the message holds the error and not the plan.
    if (plan.policy.dryRun && result.status == 0) object["dryRun"] = result.message;
    // Present only when a record was asked for, so a missing key differs from false.
    if (!record.empty()) object["recorded"] = !result.unrecorded;
    object["status"] = result.status;
    // The run's own failure comes first. If its record could not be written either, only
    // "recorded": false tells of it.
    if (result.status != 0)
        object.update(FailureJson(result.kind, result.message, result.status));
    else if (result.unrecorded)
        object.update(
            FailureJson("record", UnrecordedText(record, result), ExitStatusOf("record")));
    return object;
}

// Builds the entry for one run, successful or not. Keys are not left out: a missing address,
// image, serial number or error is null, which keeps the lines uniform.
nlohmann::json RecordLine(const ProgramPlan& plan, const DeviceResult& result) {
    using nlohmann::json;
    const Images& images = plan.images;
    // Used for the EEPROM image only; the flash image's path and hash stand directly in the entry
    // as "image" and "sha256".
    const auto image = [](const std::optional<Image>& file) {
        return file ? json{{"image", file->path}, {"sha256", file->sha256}} : json();
    };
    // The kinds without a case of their own are recorded as "255".
    const auto entry = [&plan]() -> const char* {
        switch (plan.entry.kind) {
            case vtx::EntryKind::Resume:
                return "resume";
            case vtx::EntryKind::Address:
                return "address";
            case vtx::EntryKind::DtrPulse:
                return "dtr";
            default:
                return "255";
        }
    };
    // The time is when the run started, not when the line was written. ResultWord gets false for
    // dryRun, so "checked" does not occur here.
    return {{"time", result.startedUtc},
            {"host", HostName()},
            {"port", result.port},
            {"via", plan.via},
            {"address", plan.address >= 0 ? json(plan.address) : json()},
            {"entry", entry()},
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

}  // namespace station
