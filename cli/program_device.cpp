// One device's programming run: the library's engine does the run and decides every
// rule; this file chooses the policy from the options and tells the result in words.
#include "program_device.h"

#include <chrono>
#include <cstdio>

#include "failure.h"
#include "line.h"
#include "output.h"
#include "signals.h"

namespace cli {
namespace {

using vtx::JobError;

// Says how far the writes got, for the failure texts of a run that stopped midway.
std::string WrittenSoFar(const vtx::ProgramResult& job) {
    return std::to_string(job.pagesWritten) + " flash pages and " +
           std::to_string(job.eepromWritten) + " EEPROM bytes written so far";
}

// Picks the entry by precedence: a resume wins over an address, and an address over the DTR pulse.
// With none of the three, the entry keeps the defaults of ProgramEntry.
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
    // --stay is tested first, so it wins when --force-work is given as well.
    policy.leave = program.stay        ? vtx::LeavePolicy::Loader
                   : program.forceWork ? vtx::LeavePolicy::Work
                                       : vtx::LeavePolicy::Interrupted;
    policy.eraseRest = program.eraseRest;
    policy.dryRun = program.dryRun;
    return policy;
}

// The EEPROM bytes to write: the image's, then the serial number's over them.
vtx::MemoryImage EepromOf(const ProgramPlan& plan, std::optional<uint64_t> serial) {
    // Stays empty when there is neither an EEPROM image nor a serial number; RunDevice then hands
    // the engine a null pointer instead of an empty image.
    vtx::MemoryImage runs;
    if (plan.images.eeprom) runs = ToMemoryImage(*plan.images.eeprom);
    // The order matters where the two overlap: with an image over addresses 0 to 31 and a 4-byte
    // serial number at 16, bytes 16 to 19 are in both runs, and the serial number's run has to
    // come last. A place without a number, or a number without a place, adds nothing.
    if (plan.serialAt && serial)
        runs.push_back({plan.serialAt->address, SerialBytes(*serial, *plan.serialAt)});
    return runs;
}

// Refuses a device whose information record differs from --require-info; the kind of
// refusal is kept for the message.
struct InfoGuard {
    // Held by reference, so the plan has to outlive the guard.
    const ProgramPlan& plan;
    std::string target;
    // Empty until a check refuses the device; FailureOf reads it after the run to choose the exit
    // status and the kind of the failure.
    std::string kind;

    // Returns the text of the refusal, or an empty string when the record matches.
    std::string operator()(const std::vector<uint8_t>& record) {
        // A missing record is kept apart from a differing one: nothing could be compared, so
        // FailureOf gives it EX_UNAVAILABLE, while a real mismatch gets EX_DATAERR.
        if (record.empty()) {
            kind = "noInfo";
            return target +
                   " gave no information record, so --require-info cannot be checked (a "
                   "device waiting in its loader answers no information query: finish it "
                   "with --resume, without --require-info)";
        }
        const std::string mismatch = InfoMismatch(plan.requireInfo, record);
        if (mismatch.empty()) return "";
        kind = "wrongDevice";
        return target + ": information record differs from --require-info (" + mismatch +
               "): not the device this image is for";
    }
};

// Shows the engine's progress: the bar, and a note before each retry.
class ProgressRelay {
public:
    ProgressRelay(ProgressSink& sink, const ProgramPlan& plan) : m_sink(sink), m_plan(plan) {}
    void operator()(const vtx::ProgramProgress& step) {
        // The clock starts at the first report, not at construction, so whatever the engine does
        // before that report is not counted in Seconds.
        if (!m_started) m_start = std::chrono::steady_clock::now();
        m_started = true;
        // The sink hears of a total only when it differs from the last one; the assignment inside
        // the call remembers it for the next step.
        if (step.total != m_total) m_sink.SetTotal(m_total = step.total);
        // A report without a link error only moves the bar. One with an error announces a retry
        // and leaves the bar where it is.
        if (step.retryAfter == vtx::LinkError::None) return m_sink.Update(step.done);
        // Quiet drops the retry notes alone; totals and updates have already gone to the sink.
        if (m_plan.options.quiet) return;
        // A negative page number marks an EEPROM step. With page 12 refused, a first retry and a
        // limit of 3, the note begins "page 12 refused, retry 1 of 3".
        const std::string what = step.page >= 0
                                     ? "page " + std::to_string(step.page)
                                     : "EEPROM byte " + std::to_string(step.eepromAddress);
        const std::string how = step.retryAfter == vtx::LinkError::Refused
                                    ? " refused"
                                    : std::string(": ") + vtx::Describe(step.retryAfter);
        m_sink.Note(what + how + ", retry " + std::to_string(step.retries) + " of " +
                    std::to_string(m_plan.program.retries) +
                    " after reading the program information again");
    }
    // Zero when no step was ever reported. Otherwise it measures up to the moment of the call, so
    // it has to be asked for soon after the run ends.
    double Seconds() const {
        if (!m_started) return 0;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }

private:
    ProgressSink& m_sink;
    const ProgramPlan& m_plan;
    size_t m_total = 0;
    bool m_started = false;
    std::chrono::steady_clock::time_point m_start;
};

// Where the job left the device, in words.
std::string NoteOf(const ProgramOptions& program, const vtx::ProgramResult& job) {
    // Work is also the state of a device that never left it. Without this test a failed entry
    // would be told as a return to work mode.
    if (!job.entered && job.left == vtx::DeviceState::Work)
        return "the device did not enter programming mode";
    switch (job.left) {
        case vtx::DeviceState::Work:
            return "device back in work mode";
        case vtx::DeviceState::Untouched:
            // Several devices are waiting here, so the note has to speak of each of them and not
            // of a single one.
            if (program.resume && job.error == JobError::SeveralDevices)
                return "none was touched: each stays in its loader";
            return program.resume ? "nothing was sent that moves a device: a device waiting in its "
                                    "loader stays there"
                                  : "the device did not enter programming mode";
        case vtx::DeviceState::Unknown:
            return "device did not acknowledge the return to work mode: it may still be in "
                   "programming mode";
        // Only this state needs the further choice below, where --stay comes first because the
        // device was then left there on request.
        case vtx::DeviceState::Loader:
            break;
    }
    if (program.stay) return "device left in programming mode (--stay)";
    // Here the flash is not known to be incomplete, so the note says only that the device is where
    // the resume found it.
    if (program.resume && !job.flashIncomplete())
        return "device left waiting in its loader, where the resume found it: run the same "
               "program command with --resume to finish it (or with --resume --force-work to "
               "return it to work mode as it is)";
    return "device left in programming mode with its flash incomplete: run the same program "
           "command again with --resume to finish it (or with --resume --force-work to "
           "return it to work mode as it is)";
}

// The longest relay path through which pages of pageSize can be written, by the
// library's own rule (-1: none); the line's path is put back afterwards.
int MostHopsFor(Line& line, int pageSize) {
    CPgmComm& device = line.device();
    constexpr int kLongestPath = 127;  // a frame's length byte holds 2 bytes per hop
    // Stays -1 when the page does not fit even without a relay; FailureOf words that case
    // separately.
    int most = -1;
    // Starts the count from a direct line, whatever path was set before.
    device.RelayThrough(-1);
    // Each pass tests the path built so far and then lengthens it by one hop, so the last length
    // that passed is kept. If 0, 1 and 2 hops pass and 3 do not, the result is 2.
    for (int hops = 0; hops <= kLongestPath && device.CanWritePage(pageSize); ++hops) {
        most = hops;
        // The 0 is only a filler for one more hop: the path is measured here, not used to send
        // anything.
        device.RelayThrough(0);
    }
    // The probing has replaced the path, so without this line later requests would go through the
    // made-up hops.
    line.UseRelayPath();
    return most;
}

// Names the first thing that does not fit: the flash image, then the EEPROM image, then the serial
// number. The last return reads plan.serialAt without a test, so this may be called only for a job
// that failed with ImageTooLarge, where a serial number's place is what remains once both images
// fit.
std::string TooLargeText(const ProgramPlan& plan, const vtx::ProgramResult& job) {
    const RP_PRGINFO& geometry = job.geometry;
    // Multiplied in 64 bits so that the product cannot wrap in a narrower type: 128-byte pages
    // times 256 pages give 32768 bytes.
    const uint64_t flashSize = uint64_t{geometry.pageSize()} * geometry.pages();
    const auto text = [](const Image& image, uint64_t capacity, const std::string& memory) {
        char end[32];
        // End() is one past the last byte, hence the 1 taken off: an image with End() 40000
        // reaches address 0x9C3F. The byte count in the text is End() itself, so it counts from
        // address 0 even when the image starts higher.
        std::snprintf(end, sizeof end, "0x%llX", static_cast<unsigned long long>(image.End() - 1));
        return image.path + ": image does not fit: it reaches address " + end + " (" +
               std::to_string(image.End()) + " bytes) but the " + memory + " holds " +
               std::to_string(capacity) + " bytes";
    };
    // An image that ends exactly at the capacity still fits.
    if (plan.images.flash && plan.images.flash->End() > flashSize)
        return text(*plan.images.flash, flashSize, "device's flash") + " (" +
               std::to_string(geometry.pages()) + " pages of " +
               std::to_string(geometry.pageSize()) + ")";
    if (plan.images.eeprom && plan.images.eeprom->End() > geometry.eepromSize())
        return text(*plan.images.eeprom, geometry.eepromSize(), "device's EEPROM");
    return "--serial-at " + std::to_string(plan.serialAt->address) + ":" +
           std::to_string(plan.serialAt->bytes) + " reaches past the device's " +
           std::to_string(geometry.eepromSize()) + "-byte EEPROM";
}

// Meant for a link error in the Flash or Eeprom step only, since any step other than Flash is
// worded as an EEPROM byte.
std::string LinkFailureText(const vtx::ProgramResult& job) {
    const std::string what = job.step == vtx::ProgramStep::Flash
                                 ? "page " + std::to_string(job.page)
                                 : "EEPROM byte " + std::to_string(job.eepromAddress);
    // With one retry on page 7 and seven pages done, a missing reply reads "device stopped
    // answering at page 7 (no reply after 1 retry; 7 flash pages and 0 EEPROM bytes written so
    // far)".
    const std::string detail = "after " + std::to_string(job.retries) + " retr" +
                               (job.retries == 1 ? "y" : "ies") + "; " + WrittenSoFar(job);
    if (job.link == vtx::LinkError::NoReply)
        return "device stopped answering at " + what + " (no reply " + detail + ")";
    if (job.link == vtx::LinkError::Refused)
        return what + " refused by the device (" + detail + ")";
    return what + ": " + vtx::Describe(job.link) + " (" + detail + ")";
}

// Exit status of a failed entry: the line's failure, else the device's absence.
int EntryStatus(vtx::LinkError link) {
    // A usage or software status would misdescribe a device that did not enter programming mode,
    // and without a link error there is no line failure to report. These cases become
    // EX_UNAVAILABLE; other statuses pass through.
    const int status = StatusOfLinkError(link);
    return status == EX_USAGE || status == EX_SOFTWARE || link == vtx::LinkError::None
               ? EX_UNAVAILABLE
               : status;
}

// The failure of the entry into programming mode, in words.
Failure EntryFailure(Line& line, const std::string& target, int address, bool resume,
                     const vtx::ProgramResult& job) {
    // Empty without a link error, so the messages below can append it without a test of their own.
    const std::string phrase =
        job.link == vtx::LinkError::None ? "" : std::string(" (") + vtx::Describe(job.link) + ")";
    switch (job.error) {
        case JobError::SeveralDevices:
            // The resume met several waiting devices before any flash was written, so the advice
            // is to leave one on the line and start the resume again.
            if (resume && !job.flashStarted)
                return Failure(EX_UNAVAILABLE,
                               "several devices wait in their loaders at 254 on " + line.path() +
                                   phrase +
                                   ": a resume reaches every one of them, so leave one of them "
                                   "on the line and resume again",
                               "severalDevices");
            // The extra answer came after the entry had succeeded. The advice follows how the
            // device was reached: by resume, by an address that two devices may share, or without
            // an address.
            if (job.entered)
                return Failure(EX_UNAVAILABLE,
                               "a second device answered " +
                                   (resume ? std::string("at 254")
                                           : "after " + target +
                                                 " took the command that enters programming "
                                                 "mode") +
                                   " (a late answer or a doubled reply on " + line.path() + "): " +
                                   (resume         ? "leave one device in its loader on the line"
                                    : address >= 0 ? "give each device an address of its own"
                                                   : "use --address A to reach one device by its "
                                                     "own address"),
                               "severalDevices");
            // What remains is the query made ahead of the entry. It went to the given address, or
            // to 255 when there was none, and the text names the one that applies.
            return Failure(EX_UNAVAILABLE,
                           "more than one device answered the information query " +
                               (address >= 0 ? "at address " + std::to_string(address)
                                             : std::string("at 255")) +
                               " on " + line.path() + phrase +
                               ": the command that enters programming mode would reach them "
                               "all; " +
                               (address >= 0 ? "give each device an address of its own"
                                             : "use --address A to reach one device by its "
                                               "own address"),
                           "severalDevices");
        case JobError::LoaderOccupied:
            return Failure(EX_UNAVAILABLE,
                           "a device is already waiting in its loader on " + line.path() +
                               " (it answers at 254: left there by an earlier run, perhaps " +
                               target +
                               " itself), and it would take any page sent now: finish it first "
                               "with program --resume (or return it to work mode with program "
                               "--resume --force-work)",
                           "loaderOccupied");
        case JobError::NotAcknowledged:
            return Failure(
                EntryStatus(job.link),
                target + " did not acknowledge the command that enters programming mode" + phrase,
                vtx::Token(job.link));
        case JobError::NoProgramInfo:
            return Failure(EntryStatus(job.link),
                           target + " did not give its program information" + phrase,
                           "noProgramInfo");
        case JobError::ResumeUnchecked:
            return Failure(EX_USAGE,
                           "--resume cannot be combined with --address or --require-info: a "
                           "device waiting in its loader answers neither, so a resume writes "
                           "whichever device waits at 254; nothing was sent",
                           "resumeUnchecked");
        case JobError::NoLoader:
            return Failure(EX_UNAVAILABLE,
                           "no device is waiting in its loader on " + line.path() +
                               " (nothing answers at 254): nothing to resume",
                           "noLoader");
        // Errors without a sentence of their own, JobError::Link among them, get the engine's
        // description, and here alone the echo hint is added.
        default:
            return Failure(
                EntryStatus(job.link),
                target + ": " + vtx::Describe(job.error) + phrase + EchoHint(line.device()),
                vtx::Token(job.link));
    }
}

// The job's failure as the tool names it, with its exit status and kind.
Failure FailureOf(const ProgramPlan& plan, Line& line, const std::string& target,
                  const InfoGuard& guard, const vtx::ProgramResult& job) {
    switch (job.error) {
        case JobError::Cancelled:
            // 128 plus the signal number is the shell's convention for a process ended by a
            // signal: SIGINT, number 2, gives 130. The counts are left out during the entry, where
            // no writes have begun.
            return Failure(128 + StopSignal(),
                           "interrupted by " + SignalName(StopSignal()) +
                               (job.step == vtx::ProgramStep::Entry
                                    ? std::string(" while entering programming mode")
                                    : " (" + WrittenSoFar(job) + ")"),
                           "interrupted");
        case JobError::Refused:
            return Failure(guard.kind == "noInfo" ? EX_UNAVAILABLE : EX_DATAERR, job.refusal,
                           guard.kind);
        case JobError::ImageTooLarge: {
            // True when both images fit, which leaves the serial number as the part that reaches
            // too far. These tests mirror the ones in TooLargeText and have to change together
            // with them, or the status and kind would contradict the text. A misplaced serial
            // number counts as a usage error, an oversized image as bad data.
            const bool serial =
                (!plan.images.flash ||
                 plan.images.flash->End() <=
                     uint64_t{job.geometry.pageSize()} * job.geometry.pages()) &&
                (!plan.images.eeprom || plan.images.eeprom->End() <= job.geometry.eepromSize());
            return Failure(serial ? EX_USAGE : EX_DATAERR, TooLargeText(plan, job),
                           serial ? "serialTooLarge" : "imageTooLarge");
        }
        case JobError::PageTooLong: {
            // Worked out only for the message, so the user learns how much shorter the relay path
            // has to be. The call changes the line's path for a while and puts it back.
            const int most = MostHopsFor(line, static_cast<int>(job.geometry.pageSize()));
            return Failure(
                EX_USAGE,
                target + ": flash pages of " + std::to_string(job.geometry.pageSize()) +
                    " bytes do not fit a frame through a relay path of " +
                    std::to_string(line.via().size()) + " hops (" +
                    (most < 0 ? std::string("not even on a direct line")
                              : "at most " + std::to_string(most) + " hops for this page size") +
                    ")",
                "requestTooLong");
        }
        case JobError::GeometryChanged:
            return Failure(EX_IOERR,
                           target +
                               ": the program information changed on the read before a "
                               "retry, so no further write is sized by it (" +
                               WrittenSoFar(job) + ")",
                           "geometryChanged");
        // Still a failure although the data is complete, because the device may have stayed in
        // programming mode.
        case JobError::NotLeft:
            return Failure(EX_UNAVAILABLE,
                           target +
                               ": the device did not acknowledge the return to work mode "
                               "(everything was written)",
                           "notLeft");
        case JobError::Link:
            // A link error while writing is told with its place and the counts so far. At another
            // step it belongs to the entry, where EntryFailure words it.
            if (job.step == vtx::ProgramStep::Flash || job.step == vtx::ProgramStep::Eeprom)
                return Failure(StatusOfLinkError(job.link), LinkFailureText(job),
                               vtx::Token(job.link));
            return EntryFailure(line, target, plan.program.address, plan.program.resume, job);
        default:
            return EntryFailure(line, target, plan.program.address, plan.program.resume, job);
    }
}

// Built from the planned counts, as a dry run writes nothing. With 12 pages of 128 bytes and
// serial number 1001 in 4 bytes at 16, it reads "would write 12 flash pages of 128 bytes and 4
// EEPROM bytes (serial number 1001 at 16)".
std::string DryRunText(const ProgramPlan& plan, const vtx::ProgramResult& job,
                       std::optional<uint64_t> serial) {
    std::string text = "would write " + std::to_string(job.pagesPlanned) + " flash pages of " +
                       std::to_string(job.geometry.pageSize()) + " bytes";
    if (plan.program.eraseRest) text += " (with the untouched ones erased)";
    text += " and " + std::to_string(job.eepromPlanned) + " EEPROM bytes";
    if (serial && plan.serialAt)
        text += " (serial number " + std::to_string(*serial) + " at " +
                std::to_string(plan.serialAt->address) + ")";
    return text;
}

// Copies what the engine learned and counted into the result. RunDevice calls it before it looks
// at success, so a failed run also reports its geometry, counts and retries.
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

// Runs the engine once on an open line and fills result on the way. The order is to set the path,
// install the callbacks, run, copy the counts, word the note and only then judge the job. A failed
// job leaves as a thrown Failure, while result, held by the caller, keeps what was filled in
// before.
void RunDevice(const ProgramPlan& plan, Line& line, ProgressSink& progress, DeviceResult& result) {
    const ProgramOptions& program = plan.program;
    result.target =
        program.address >= 0 ? line.DeviceText(program.address) : "device on " + line.path();
    // The relay path is used only together with an address; without one the path is left alone.
    if (program.address >= 0) line.UseRelayPath();
    vtx::Programmer engine(line.device());
    InfoGuard guard{plan, result.target, ""};
    // The lambda refers to the guard instead of handing it over: a copy would keep the kind of
    // refusal to itself and FailureOf would find it empty. Without --require-info no check is
    // installed, so a device that gives no record is not turned away by it.
    if (!plan.requireInfo.empty())
        engine.SetInfoCheck([&guard](const std::vector<uint8_t>& record) { return guard(record); });
    ProgressRelay relay(progress, plan);
    engine.SetProgress([&relay](const vtx::ProgramProgress& step) { relay(step); });

    // Kept in locals because Run is given pointers to the flash and EEPROM contents, which have to
    // stay alive until it returns. A null pointer stands for a memory with nothing to write.
    const std::optional<vtx::MemoryImage> flash =
        plan.images.flash ? std::optional<vtx::MemoryImage>(ToMemoryImage(*plan.images.flash))
                          : std::nullopt;
    const vtx::MemoryImage eeprom = EepromOf(plan, result.serial);
    const vtx::ProgramResult job =
        engine.Run(EntryOf(program), flash ? &*flash : nullptr, eeprom.empty() ? nullptr : &eeprom,
                   PolicyOf(program));
    line.FlushTrace();
    result.seconds = relay.Seconds();
    TakeJob(job, result);
    result.note = NoteOf(program, job);
    if (!job.ok()) {
        const Failure failure = FailureOf(plan, line, result.target, guard, job);
        // flashStarted is tested, not the count of pages: a page that was sent but never confirmed
        // may already have changed the flash, and "nothing written" would then be untrue.
        const bool nothing = !job.flashStarted && job.eepromWritten == 0;
        // Rebuilt with the same status and kind, so only the text grows: first the cause, then
        // whether anything was written, then where the device was left.
        throw Failure(
            failure.status(),
            std::string(failure.what()) + (nothing ? "; nothing written" : "") + "; " + result.note,
            failure.kind());
    }
    // Reached only after a successful job, so a serial number counts as written only when a real
    // run had both a number and a place for it.
    result.serialWritten = !program.dryRun && result.serial && plan.serialAt;
    if (program.dryRun) result.message = DryRunText(plan, job, result.serial);
}

}  // namespace

// Opens the port, programs one device and hands back a result even when that fails: a Failure or
// other standard exception becomes a status, kind and message instead of leaving the function.
DeviceResult ProgramDevice(const ProgramPlan& plan, const std::string& port, bool labelled,
                           std::optional<uint64_t> serial, ProgressSink& progress) {
    DeviceResult result;
    result.port = port;
    result.serial = serial;
    // Taken before the port is opened, so a run that fails at the opening still has its start
    // time.
    result.startedUtc = UtcNow();
    try {
        // Opened inside the try, so a failure to open is reported like one of the run itself, and
        // the line is gone again before the result is returned.
        Line line(port, plan.options.via, plan.options.trace, labelled);
        RunDevice(plan, line, progress, result);
    } catch (const Failure& failure) {
        result.status = failure.status();
        // A failure without a kind of its own gets one derived from its exit status.
        result.kind = failure.kind().empty() ? KindOfStatus(failure.status()) : failure.kind();
        result.message = failure.what();
    } catch (const std::exception& error) {
        // Whatever is not a Failure was not foreseen as an outcome of the run, so it is reported
        // as an internal software error.
        result.status = EX_SOFTWARE;
        result.kind = "software";
        result.message = error.what();
    }
    return result;
}

}  // namespace cli
