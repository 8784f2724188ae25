// The programming engine: entry into the loader with the checks that keep the wrong
// device from being written, the writes with their retries, and the leaving policy.
#include <vtx/programmer.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "cancel_check.h"

namespace vtx {
namespace {

constexpr unsigned char kDirectAddress = 255;
constexpr unsigned char kLoaderAddress = 254;
constexpr unsigned char kCmdPrgInfo = 8;
constexpr int kMaxAddress = 253;
constexpr int kMaxRetries = 1000;
constexpr int kConnectMs = 5000;      // polling of the program information after entry
constexpr int kRecoveryWaitMs = 100;  // quiet line wanted after a failed reply
// A device that swallowed a request as the rest of a frame broken off by an earlier
// run drops that frame after a pause; the loader is asked this often in all.
constexpr int kResumeAsks = 3;
constexpr int kToWorkTries = 3;
constexpr unsigned int kLongestReply = 255;

using Pages = std::map<uint32_t, std::vector<uint8_t>>;
using EepromBytes = std::map<uint32_t, uint8_t>;

// Pages an image touches, 0xFF where it is silent; with eraseRest, every other page of
// the device too.
Pages PlanPages(const MemoryImage* flash, uint32_t pageSize, uint32_t eraseRestOf) {
    Pages pages;
    if (flash && pageSize > 0) {
        for (const MemoryRun& run : *flash) {
            for (size_t i = 0; i < run.bytes.size(); ++i) {
                const uint64_t address = uint64_t{run.address} + i;
                const auto page = static_cast<uint32_t>(address / pageSize);
                auto [it, added] = pages.try_emplace(page);
                if (added) it->second.assign(pageSize, 0xFF);
                it->second[address % pageSize] = run.bytes[i];
            }
        }
    }
    for (uint32_t page = 0; page < eraseRestOf; ++page)
        pages.try_emplace(page, std::vector<uint8_t>(pageSize, 0xFF));
    return pages;
}

EepromBytes PlanEeprom(const MemoryImage* eeprom) {
    EepromBytes bytes;
    if (!eeprom) return bytes;
    for (const MemoryRun& run : *eeprom)
        for (size_t i = 0; i < run.bytes.size(); ++i)
            bytes[static_cast<uint32_t>(run.address + i)] = run.bytes[i];
    return bytes;
}

// Whether a failed exchange heard something spoiled on the line: overlapping answers.
bool HeardGarble(LinkError error) {
    return error == LinkError::ShortReply || error == LinkError::BadChecksum ||
           error == LinkError::ReplyTooLong;
}

constexpr unsigned int kEchoedStartLength = 0x71 - 1;  // a request's start byte read as a length

bool SameGeometry(const RP_PRGINFO& a, const RP_PRGINFO& b) {
    return std::equal(a.bytes, a.bytes + sizeof a.bytes, b.bytes);
}

// Puts the line's exchange safety on for a job and back as it was afterwards.
class SafetyScope {
public:
    explicit SafetyScope(CPgmComm& line)
        : m_line(line), m_purge(line.PurgeBeforeRequest()), m_recovery(line.RecoveryWait()) {
        line.SetPurgeBeforeRequest(true);
        if (m_recovery < kRecoveryWaitMs) line.SetRecoveryWait(kRecoveryWaitMs);
    }
    ~SafetyScope() {
        m_line.SetPurgeBeforeRequest(m_purge);
        m_line.SetRecoveryWait(m_recovery);
    }
    SafetyScope(const SafetyScope&) = delete;
    SafetyScope& operator=(const SafetyScope&) = delete;

private:
    CPgmComm& m_line;
    bool m_purge;
    int m_recovery;
};

}  // namespace

uint64_t ImageEnd(const MemoryImage& image) {
    uint64_t end = 0;
    for (const MemoryRun& run : image)
        if (!run.bytes.empty()) end = std::max<uint64_t>(end, run.address + run.bytes.size());
    return end;
}

struct Programmer::Impl {
    explicit Impl(CPgmComm& l) : line(l) {}

    CPgmComm& line;
    ProgressFn progress;
    InfoCheck check;
    std::atomic<bool> cancel{false};
    // The job's command 7 went out whole unacknowledged: the device may have taken it.
    bool entryUnconfirmed = false;
    ProgramEntry jobEntry;  // of the running job
    // The cancel check that was on the job's thread before the job's own.
    CancelCheck outerCheck = nullptr;
    void* outerContext = nullptr;

    // The job's cancel check: its own flag, then the caller's check.
    static bool StopAsked(void* context) {
        auto* impl = static_cast<Impl*>(context);
        return impl->cancel.load() || (impl->outerCheck && impl->outerCheck(impl->outerContext));
    }
    bool Stopping() { return StopAsked(this); }

    ProgramResult Run(const ProgramEntry& entry, const MemoryImage* flash,
                      const MemoryImage* eeprom, const ProgramPolicy& policy);

private:
    bool Fail(ProgramResult& result, JobError error, bool withLink = true) {
        result.error = error;
        result.link = withLink ? line.LastError() : LinkError::None;
        if (error == JobError::Link && result.link == LinkError::Cancelled)
            result.error = JobError::Cancelled;
        return false;
    }
    bool FailOrStop(ProgramResult& result, JobError error) {
        return Fail(result, Stopping() ? JobError::Cancelled : error);
    }
    void Report(const ProgramResult& result, size_t total, LinkError retryAfter = LinkError::None) {
        if (!progress) return;
        ProgramProgress step;
        step.step = result.step;
        step.done = result.bytesWritten;
        step.total = total;
        step.page = result.page;
        step.eepromAddress = result.eepromAddress;
        step.retries = result.retries;
        step.retryAfter = retryAfter;
        progress(step);
    }

    bool CheckJob(const ProgramEntry& entry, const ProgramPolicy& policy, ProgramResult& result);
    bool Enter(const ProgramEntry& entry, ProgramResult& result);
    bool AskInfoAlone(unsigned char address, ProgramResult& result);
    bool ListenForSilence(JobError heard, ProgramResult& result);
    bool HeardMore(ProgramResult& result);
    // The failed reply was the request itself handed back (a line that echoes, without
    // local echo set): its start byte read as a length byte. Not a second device.
    bool HeardOwnEcho() const {
        return !line.LocalEcho() && line.LastError() == LinkError::ReplyTooLong &&
               line.LastReplyLength() == kEchoedStartLength;
    }
    bool AskLoader();
    bool EnterLoader(unsigned char address, ProgramResult& result);
    bool EnterByPulse(ProgramResult& result);
    bool ResumeLoader(ProgramResult& result);
    bool PollProgramInfo(ProgramResult& result);
    bool CheckFits(const MemoryImage* flash, const MemoryImage* eeprom, const ProgramPolicy& policy,
                   ProgramResult& result);
    template <typename Write>
    bool WithRetries(const ProgramPolicy& policy, ProgramResult& result, Write write);
    size_t m_total = 0;  // bytes the running job writes
    bool WriteFlash(const Pages& pages, const ProgramPolicy& policy, size_t total,
                    ProgramResult& result);
    bool WriteEeprom(const EepromBytes& bytes, const ProgramPolicy& policy, size_t total,
                     ProgramResult& result);
    void Leave(const ProgramPolicy& policy, ProgramResult& result);
    bool ToWorkMode(ProgramResult& result);
    DeviceState BackFromUnconfirmedEntry();
};

bool Programmer::Impl::CheckJob(const ProgramEntry& entry, const ProgramPolicy& policy,
                                ProgramResult& result) {
    const bool direct = entry.kind == EntryKind::Direct || entry.kind == EntryKind::DtrPulse;
    const bool addressOk =
        entry.kind != EntryKind::Address || (entry.address >= 0 && entry.address <= kMaxAddress);
    // 255 and a DTR pulse reach the device on this line only, never through relays.
    if (policy.retries < 0 || policy.retries > kMaxRetries || !addressOk ||
        (direct && line.RelayHops() > 0) || entry.kind < EntryKind::Direct ||
        entry.kind > EntryKind::Connected)
        return Fail(result, JobError::BadJob, false);
    if (!line.PortOk()) {
        result.error = JobError::Link;
        result.link = LinkError::NoPort;
        return false;
    }
    if (entry.kind == EntryKind::Connected && !line.ConnectOk())
        return Fail(result, JobError::NotConnected, false);
    // A device in its loader answers neither its address nor the information query:
    // a resume would write whichever device waits.
    if (entry.kind == EntryKind::Resume && (entry.address >= 0 || check))
        return Fail(result, JobError::ResumeUnchecked, false);
    return true;
}

// The information query, answered by one device alone: after its answer the line must
// stay quiet for a query time-out while the loader address is asked too.
bool Programmer::Impl::AskInfoAlone(unsigned char address, ProgramResult& result) {
    RP_GETINFO info{};
    if (line.GetInfo(address, &info)) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
        result.info.assign(bytes, bytes + std::min<size_t>(line.LastReplyLength(), sizeof info));
    } else {
        switch (line.LastError()) {
            case LinkError::NoReply:  // none, or a device that answers no query
            case LinkError::Refused:  // a bare acknowledgement: no record
                break;
            case LinkError::Cancelled:
                return Fail(result, JobError::Cancelled);
            default:  // garbled: overlapping answers; else the line failed the request
                return Fail(result, HeardGarble(line.LastError()) && !HeardOwnEcho()
                                        ? JobError::SeveralDevices
                                        : JobError::Link);
        }
    }
    if (Stopping()) return Fail(result, JobError::Cancelled, false);
    // A device waiting in its loader answers command 8 at 254: it would take the
    // pages meant for this one. The same window hears a second answer to the query,
    // so nothing that came after the first answer is purged.
    line.SetPurgeBeforeRequest(false);
    line.WritePack(kLoaderAddress, kCmdPrgInfo, nullptr, 0);
    line.SetPurgeBeforeRequest(true);
    if (!ListenForSilence(JobError::LoaderOccupied, result)) return false;
    // The check sees the record of the one device that answered.
    if (check) {
        result.refusal = check(result.info);
        if (!result.refusal.empty()) return Fail(result, JobError::Refused, false);
    }
    return !Stopping() || Fail(result, JobError::Cancelled, false);
}

// Waits one query time-out for anything on the line; a whole 8-byte reply is the
// loader's (`heard`), anything else a second or garbled answer. The recovery wait that
// follows the time-out listens too: a late answer heard there refuses the job instead
// of being drained as silence.
bool Programmer::Impl::ListenForSilence(JobError heard, ProgramResult& result) {
    unsigned char reply[kLongestReply];
    unsigned int length = 0;
    const int recovery = std::max(line.RecoveryWait(), kRecoveryWaitMs);
    line.SetRecoveryWait(0);
    const bool whole = line.ReadPack(reply, sizeof reply, length, line.QueryTimeout());
    line.SetRecoveryWait(recovery);
    const LinkError error = line.LastError();
    if (error == LinkError::NoReply)
        return line.DrainUntilQuiet(recovery) == 0 || Fail(result, JobError::SeveralDevices, false);
    if (error == LinkError::Cancelled) return Fail(result, JobError::Cancelled);
    if (error == LinkError::WriteFailed || error == LinkError::NoPort || error == LinkError::NoEcho)
        return Fail(result, JobError::Link);
    if (!whole) line.DrainUntilQuiet(recovery);
    result.error = whole && length == sizeof(RP_PRGINFO) ? heard : JobError::SeveralDevices;
    result.link = error;
    return false;
}

// Between exchanges the line is quiet: a byte waiting now is an answer no request of
// this job asked for (a second acknowledgement of command 7, a late second answer to
// the information query, doubled program information or page statuses).
bool Programmer::Impl::HeardMore(ProgramResult& result) {
    if (line.ReadByteWithin(0) < 0) return false;
    line.DrainUntilQuiet(kRecoveryWaitMs);
    return !Fail(result, JobError::SeveralDevices, false);
}

bool Programmer::Impl::PollProgramInfo(ProgramResult& result) {
    CMyTimer deadline(kConnectMs);
    for (;;) {
        if (line.PrgInfo()) {
            result.geometry = line.ProgramInfo();
            return true;
        }
        if (Stopping()) return Fail(result, JobError::Cancelled);
        if (line.LastError() == LinkError::WriteFailed) return Fail(result, JobError::Link);
        if (deadline.Elapse()) return Fail(result, JobError::NoProgramInfo);
    }
}

bool Programmer::Impl::EnterLoader(unsigned char address, ProgramResult& result) {
    if (!AskInfoAlone(address, result) || HeardMore(result)) return false;
    // Whatever answers at 254 afterwards is taken for this device only when it
    // acknowledged the command itself.
    if (!line.ToProg(address)) {
        const LinkError error = line.LastError();
        entryUnconfirmed = error != LinkError::WriteFailed && error != LinkError::NoPort &&
                           error != LinkError::RequestTooLong;
        if (line.LastError() == LinkError::Cancelled || Stopping())
            return Fail(result, JobError::Cancelled);
        return Fail(result, JobError::NotAcknowledged);
    }
    result.entered = true;
    // The second after the acknowledgement has gathered whatever else answered.
    if (HeardMore(result)) return false;
    return PollProgramInfo(result) && !HeardMore(result);
}

bool Programmer::Impl::EnterByPulse(ProgramResult& result) {
    if (!AskInfoAlone(kDirectAddress, result)) return false;
    RP_GETINFO info{};
    result.entered = true;  // the pulse resets the device into its loader
    if (!line.ConnectDirect(true, &info)) {
        line.Detach();
        if (line.LastError() == LinkError::DtrFailed) return Fail(result, JobError::Link);
        return FailOrStop(result, JobError::NoProgramInfo);
    }
    line.Detach();  // the engine ends the connection by its own policy
    result.geometry = line.ProgramInfo();
    return !HeardMore(result);
}

// Command 8 to a device left in its loader. Silence may be a device still waiting for
// the rest of a frame that an earlier run broke off, which takes the request for it:
// after a pause longer than any frame takes it is asked again.
bool Programmer::Impl::AskLoader() {
    for (int ask = 1;; ++ask) {
        if (line.PrgInfo()) return true;
        if (line.LastError() != LinkError::NoReply || ask == kResumeAsks || Stopping())
            return false;
        line.DrainUntilQuiet(kRecoveryWaitMs);
    }
}

// A device left in its loader: it must answer at 254, and alone.
bool Programmer::Impl::ResumeLoader(ProgramResult& result) {
    if (!AskLoader()) {
        if (Stopping()) return Fail(result, JobError::Cancelled);
        const LinkError error = line.LastError();
        if (error == LinkError::NoReply) return Fail(result, JobError::NoLoader);
        // A reply that is no record, or a garbled one: more than the one loader.
        const bool several = HeardGarble(error) || error == LinkError::Refused;
        return Fail(result, several ? JobError::SeveralDevices : JobError::Link);
    }
    result.entered = true;
    result.geometry = line.ProgramInfo();
    return ListenForSilence(JobError::SeveralDevices, result);
}

bool Programmer::Impl::Enter(const ProgramEntry& entry, ProgramResult& result) {
    switch (entry.kind) {
        case EntryKind::Direct:
            return EnterLoader(kDirectAddress, result);
        case EntryKind::Address:
            return EnterLoader(static_cast<unsigned char>(entry.address), result);
        case EntryKind::DtrPulse:
            return EnterByPulse(result);
        case EntryKind::Resume:
            return ResumeLoader(result);
        case EntryKind::Connected:
            result.entered = true;
            result.geometry = line.ProgramInfo();
            return true;
    }
    return Fail(result, JobError::BadJob, false);
}

bool Programmer::Impl::CheckFits(const MemoryImage* flash, const MemoryImage* eeprom,
                                 const ProgramPolicy& policy, ProgramResult& result) {
    const RP_PRGINFO& geometry = result.geometry;
    const uint64_t flashSize = uint64_t{geometry.pageSize()} * geometry.pages();
    if ((flash && ImageEnd(*flash) > flashSize) ||
        (eeprom && ImageEnd(*eeprom) > geometry.eepromSize()))
        return Fail(result, JobError::ImageTooLarge, false);
    const bool writesFlash = (flash && ImageEnd(*flash) > 0) || policy.eraseRest;
    if (writesFlash && !line.CanWritePage(static_cast<int>(geometry.pageSize())))
        return Fail(result, JobError::PageTooLong, false);
    return true;
}

// One write, tried again after a failure once the program information was read again
// (which restarts the scrambling stream at both ends) and found unchanged.
template <typename Write>
bool Programmer::Impl::WithRetries(const ProgramPolicy& policy, ProgramResult& result,
                                   Write write) {
    for (int attempt = 0;; ++attempt) {
        if (HeardMore(result)) return false;
        if (write()) return true;
        const LinkError error = line.LastError();
        if (error == LinkError::Cancelled || Stopping()) return Fail(result, JobError::Cancelled);
        // Arguments the device's memory cannot take fail the same way every time.
        if (attempt >= policy.retries || error == LinkError::BadArgument ||
            error == LinkError::RequestTooLong || error == LinkError::WriteFailed)
            return Fail(result, JobError::Link);
        ++result.retries;
        Report(result, m_total, error);
        if (!line.PrgInfo()) return FailOrStop(result, JobError::Link);
        if (!SameGeometry(line.ProgramInfo(), result.geometry))
            return Fail(result, JobError::GeometryChanged, false);
    }
}

bool Programmer::Impl::WriteFlash(const Pages& pages, const ProgramPolicy& policy, size_t total,
                                  ProgramResult& result) {
    result.step = ProgramStep::Flash;
    for (const auto& [page, data] : pages) {
        result.page = page;  // a stop names the page it kept from being written
        if (Stopping()) return Fail(result, JobError::Cancelled, false);
        result.flashStarted = true;
        const bool written = WithRetries(policy, result, [&, &page = page, &data = data] {
            return line.WriteFlashPage(static_cast<int>(page), data.data(), data.size());
        });
        if (!written) return false;
        ++result.pagesWritten;
        result.bytesWritten += data.size();
        Report(result, total);
    }
    result.page = -1;
    return true;
}

bool Programmer::Impl::WriteEeprom(const EepromBytes& bytes, const ProgramPolicy& policy,
                                   size_t total, ProgramResult& result) {
    result.step = ProgramStep::Eeprom;
    for (const auto& [address, value] : bytes) {
        result.eepromAddress = address;
        if (Stopping()) return Fail(result, JobError::Cancelled, false);
        const bool written = WithRetries(policy, result, [&, &address = address, &value = value] {
            return line.WriteEeprom(static_cast<int>(address), value);
        });
        if (!written) return false;
        ++result.eepromWritten;
        ++result.bytesWritten;
        Report(result, total);
    }
    result.eepromAddress = -1;
    return true;
}

// Whether the policy keeps the device in its loader. A device found there (a resume)
// goes back to work mode on its own only once this job wrote its whole flash image:
// a resume refused, stopped or run dry leaves it as it was found.
static bool StaysInLoader(const ProgramEntry& entry, const ProgramPolicy& policy,
                          const ProgramResult& result) {
    if (policy.leave != LeavePolicy::Interrupted) return policy.leave == LeavePolicy::Loader;
    if (result.flashIncomplete()) return true;
    const bool wholeFlash = result.pagesPlanned > 0 && result.pagesWritten == result.pagesPlanned;
    return entry.kind == EntryKind::Resume && !wholeFlash;
}

// Leaves the device by the policy. Runs with no cancel check, neither the job's nor the
// caller's (a signal that stopped the job keeps asking): a stop must not keep the device
// from being brought back.
void Programmer::Impl::Leave(const ProgramPolicy& policy, ProgramResult& result) {
    SetCancelCheck(nullptr, nullptr);
    const bool severalWaiting = jobEntry.kind == EntryKind::Resume &&
                                result.error == JobError::SeveralDevices && !result.flashStarted;
    // A job that never reached its device leaves nothing: DeviceInLoader may still tell
    // of an earlier job's device, which must stay where that job left it. Command 11
    // would reach every device waiting at 254, so several of them are left alone too.
    if (entryUnconfirmed) {
        result.left = BackFromUnconfirmedEntry();
    } else if (!result.entered || severalWaiting) {
        result.left = DeviceState::Untouched;
    } else if (!line.DeviceInLoader()) {
        result.left = DeviceState::Work;
    } else if (StaysInLoader(jobEntry, policy, result)) {
        result.left = DeviceState::Loader;
    } else {
        result.left = ToWorkMode(result) ? DeviceState::Work : DeviceState::Unknown;
    }
    // The other devices' answers (to command 11 too) must not answer the next request.
    if (result.error == JobError::SeveralDevices) line.DrainUntilQuiet(kRecoveryWaitMs);
    // The engine ended the connection itself, or leaves the device on purpose.
    if (line.ConnectOk()) line.Detach();
}

bool Programmer::Impl::ToWorkMode(ProgramResult& result) {
    bool back = false;
    for (int attempt = 0; attempt < kToWorkTries && !back; ++attempt) back = line.ToWork();
    if (!back && result.ok()) {
        Fail(result, JobError::NotLeft);
        result.step = ProgramStep::Leave;
    }
    return back;
}

// Command 7 went out whole and was not acknowledged: the device may have taken it.
// 254 was silent before, so an answer to command 11 there is this device coming back,
// and silence means none is in its loader.
DeviceState Programmer::Impl::BackFromUnconfirmedEntry() {
    for (int attempt = 0; attempt < kToWorkTries; ++attempt) {
        if (line.ToWork()) return DeviceState::Work;
        if (line.LastError() != LinkError::NoReply) continue;
        return DeviceState::Work;
    }
    return DeviceState::Unknown;
}

ProgramResult Programmer::Impl::Run(const ProgramEntry& entry, const MemoryImage* flash,
                                    const MemoryImage* eeprom, const ProgramPolicy& policy) {
    ProgramResult result;
    entryUnconfirmed = false;
    jobEntry = entry;
    if (!CheckJob(entry, policy, result)) {
        result.left = DeviceState::Untouched;
        return result;
    }
    SafetyScope safety(line);
    detail::CurrentCancelCheck(outerCheck, outerContext);
    SetCancelCheck(&Impl::StopAsked, this);

    bool going = Enter(entry, result);
    if (going) {
        result.step = ProgramStep::Check;
        going = CheckFits(flash, eeprom, policy, result);
    }
    if (going) {
        const RP_PRGINFO& geometry = result.geometry;
        const Pages pages =
            PlanPages(flash, geometry.pageSize(), policy.eraseRest ? geometry.pages() : 0);
        const EepromBytes bytes = PlanEeprom(eeprom);
        result.pagesPlanned = pages.size();
        result.eepromPlanned = bytes.size();
        const size_t total = pages.size() * geometry.pageSize() + bytes.size();
        m_total = total;
        if (!policy.dryRun) {
            result.step = ProgramStep::Flash;
            Report(result, total);
            going = WriteFlash(pages, policy, total, result) &&
                    WriteEeprom(bytes, policy, total, result) && !HeardMore(result);
        }
        if (going) result.step = ProgramStep::Done;
    }
    Leave(policy, result);
    SetCancelCheck(outerCheck, outerContext);
    cancel.store(false);
    return result;
}

Programmer::Programmer(CPgmComm& line) : m_impl(std::make_unique<Impl>(line)) {}

Programmer::~Programmer() = default;

void Programmer::SetProgress(ProgressFn progress) { m_impl->progress = std::move(progress); }

void Programmer::SetInfoCheck(InfoCheck check) { m_impl->check = std::move(check); }

ProgramResult Programmer::Run(const ProgramEntry& entry, const MemoryImage* flash,
                              const MemoryImage* eeprom, const ProgramPolicy& policy) {
    return m_impl->Run(entry, flash, eeprom, policy);
}

void Programmer::Cancel() { m_impl->cancel.store(true); }

}  // namespace vtx
