// The C interface (vtx/telvaro_c.h) on CPgmComm and the programming engine: each call
// runs the C++ call with the line's cancel as the thread's cancel check, turns its
// error record into a kind number and keeps every exception inside. Every programming
// job, the connections of the connect calls included, runs through vtx::Programmer.
#include <vtx/platform/afxexcept.h>
#include <vtx/scan.h>
#include <vtx/telvaro.h>
#include <vtx/telvaro_c.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cancel_check.h"

#ifndef TELVARO_VERSION_TEXT
#define TELVARO_VERSION_TEXT "unknown"
#endif

namespace {

constexpr int kRecoveryWaitMs = 100;  // the exchange safety every line starts with
// Bounds two things: the largest recovery wait vtx_set_exchange_safety accepts, and the total time
// DrainAfterStop may spend. As the accepted wait can't exceed it, one quiet period still fits
// inside the drain's limit.
constexpr int kMaxRecoveryWaitMs = 2000;
constexpr int kMaxQueryTimeoutMs = 60000;
// Also keeps the unsigned count of vtx_program_image within int: it is compared with this limit
// before it is cast.
constexpr int32_t kMaxRetries = 1000;
// The largest memories the protocol can describe: 65535 pages of 65535 bytes, 65535
// EEPROM bytes.
constexpr uint64_t kLargestFlash = 65535ull * 65535ull;
// Serves as the bound for a run's end and, in vtx_program, for the start address of the EEPROM
// image.
constexpr uint64_t kLargestEeprom = 65535;

}  // namespace

// The line is the programming connection itself; deriving gives the C calls the relay
// path, which CDvbComm keeps for derived classes. Final: it is deleted as itself (the
// base destructors are not virtual).
struct vtx_line final : public CPgmComm {
    // The settings are made whether or not the port opened, so the caller has to ask PortOk()
    // before using the line; vtx_line_open_ex does so and drops a line that failed.
    explicit vtx_line(const std::string& path) : CPgmComm(path) {
        SetPurgeBeforeRequest(true);
        SetRecoveryWait(kRecoveryWaitMs);
    }
    // The host's monitor goes before the connection ends in the base's destructor.
    ~vtx_line() { SetMonitor(nullptr); }
    vtx_line(const vtx_line&) = delete;
    vtx_line& operator=(const vtx_line&) = delete;

    // Copies the hops, in order, out of the array the base keeps. Connect and vtx_program_image
    // take this copy before an engine job and hand it to SetRelayPath when they adopt the
    // connection.
    std::vector<uint8_t> RelayPath() const {
        std::vector<uint8_t> hops;
        for (int i = 0; i < RelayHops(); ++i) hops.push_back(m_RelayPath[i]);
        return hops;
    }
    // RelayThrough(-1) empties the path first; without it the hops would be added behind those
    // already there. The order of hops is the order of the path.
    void SetRelayPath(const std::vector<uint8_t>& hops) {
        RelayThrough(-1);
        for (uint8_t hop : hops) RelayThrough(hop);
    }
    // After a call stopped while it waited: the reply it no longer waits for may still
    // come. Drops what arrives until the line stayed quiet for the recovery wait (at
    // most 2 s in all), so that the next request cannot take it for its answer.
    void DrainAfterStop() {
        // A recovery wait of 0 switches the draining off as well, since it is the measure of quiet
        // used here.
        if (RecoveryWait() <= 0 || !PortOk()) return;
        unsigned char scratch[255];
        unsigned int length = 0;
        CMyTimer limit(kMaxRecoveryWaitMs);
        // The cancel flag is watched too, so a second vtx_line_cancel ends the draining early.
        // That works because Call clears the flag before it comes here.
        while (!limit.Elapse() && !cancel.load()) {
            // The deadline is the recovery wait, not the query timeout. A whole or a garbled reply
            // means the line is still busy and starts another round; NoReply is the sign of quiet.
            // With a wait of 100 ms and one late reply, the first round reads that reply and the
            // second ends after 100 silent ms.
            ReadPack(scratch, sizeof scratch, length, RecoveryWait());
            if (LastError() == vtx::LinkError::NoReply) return;
        }
    }
    // Takes the device that an engine job left in its loader (with the geometry it
    // read) as this line's programming connection.
    void AdoptConnection() {
        // The flag is set by hand because the entry was done by the engine and not by this
        // object's own connect calls. pagesWritten belongs to one connection, so it starts again
        // at false.
        m_bConnectOk = true;
        pagesWritten = false;
    }
    // Closing: a connection whose page writes the caller did not end (vtx_to_work,
    // vtx_disconnect) is an interrupted flash write, and its device stays in its loader.
    void Close() {
        // Detach drops the connection before the base destructor can end it, which would send the
        // device back to work with unfinished flash. With no page written the connection is left
        // for the destructor.
        if (ConnectOk() && pagesWritten) Detach();
    }

    // Set by vtx_line_cancel from any thread; cleared when a call starts.
    std::atomic<bool> cancel{false};

    // The host's trace of the line's bytes.
    class Monitor final : public CPortMonitor {
    public:
        Monitor(vtx_monitor_fn function, void* context)
            : m_function(function), m_context(context) {}
        // m_function is called without a null test: vtx_set_monitor makes a Monitor only when it
        // was given a function.
        void OnByte(bool sent, unsigned char value) override {
            m_function(m_context, sent ? 1 : 0, value);
        }

    private:
        vtx_monitor_fn m_function;
        void* m_context;
    };
    // Owned here, while the base works with the plain pointer passed to SetMonitor. This member is
    // destroyed before the base destructor runs, and that destructor may still exchange bytes, so
    // the pointer has to be cleared in ~vtx_line first.
    std::unique_ptr<Monitor> monitor;
    // A page was sent on the current connection by vtx_write_page.
    bool pagesWritten = false;
};

namespace {

// A library error becomes a kind by adding its enum value to the base of its group: a link error
// with value 3 is kind 203. The bases themselves stand for no error, which is why LibraryKind
// tests for greater than the base and the functions below treat None apart.
constexpr int kPortBase = 100;
constexpr int kLinkBase = 200;
constexpr int kJobBase = 400;

// The interface's own kinds: the ones that are no kind of the library's list.
struct OwnKind {
    int kind;
    const char* token;
    const char* phrase;
};
// Searched after the library's list, by vtx_error_text and vtx_error_token. A new kind of the
// interface's own needs a row here, or both report it as unknown.
constexpr OwnKind kOwnKinds[] = {
    {VTX_E_INVALID_ARGUMENT, "invalidArgument", "invalid argument"},
    {VTX_E_STOPPED, "stopped", "stopped by the caller"},
    {VTX_E_BAD_STATE, "badState", "state names a chip it did not list"},
    {VTX_E_NO_ROOM, "noRoom", "more chips than the array holds"},
    {VTX_E_NO_MEMORY, "noMemory", "out of memory"},
    {VTX_E_INTERNAL, "internal", "internal error"},
    {VTX_E_MOVED_ACK_LOST, "movedAckLost",
     "the device took the new address; its acknowledgement was lost"},
};

// The token text is the test for membership: a number cast to an enum that has no such value is
// recognised by the token "unknown".
bool Listed(const char* token) { return std::strcmp(token, "unknown") != 0; }

// The token and phrase of kind from the library's list; false when kind is none of it.
bool LibraryKind(int kind, const char*& token, const char*& phrase) {
    // Generic so that one body serves the port, link and job enums, each with its own overloads of
    // Token and Describe. It fills token and phrase even when it returns false, so callers may use
    // them only after true.
    auto take = [&](auto error) {
        token = vtx::Token(error);
        phrase = vtx::Describe(error);
        return Listed(token);
    };
    if (kind == VTX_OK) return take(vtx::LinkError::None);
    // The job kinds that the interface had numbers for before the engine keep them.
    if (kind == VTX_E_NOT_CONNECTED) return take(vtx::JobError::NotConnected);
    if (kind == VTX_E_IMAGE_TOO_LARGE) return take(vtx::JobError::ImageTooLarge);
    // The cast may produce a value the enum does not name; take() then finds the token "unknown"
    // and the kind is refused.
    if (kind > kPortBase && kind < kLinkBase)
        return take(static_cast<vtx::PortError>(kind - kPortBase));
    if (kind > kLinkBase && kind < 300) return take(static_cast<vtx::LinkError>(kind - kLinkBase));
    if (kind > kJobBase && kind < 500) {
        const auto job = static_cast<vtx::JobError>(kind - kJobBase);
        // These end a job under another number (see JobKind).
        if (job == vtx::JobError::Link || job == vtx::JobError::Cancelled ||
            job == vtx::JobError::NotConnected || job == vtx::JobError::ImageTooLarge)
            return false;
        return take(job);
    }
    return false;
}

// Returns a pointer into the constant table, so it stays valid for the whole run; nullptr when the
// kind has no row.
const OwnKind* FindOwn(int kind) {
    for (const OwnKind& own : kOwnKinds)
        if (own.kind == kind) return &own;
    return nullptr;
}

// Meant for a failed port call. If the port recorded no error, the sum would be 100, a number
// LibraryKind does not know, so a general port failure is reported in its place.
int PortKind(vtx::PortError error) {
    return error == vtx::PortError::None ? VTX_E_PORT_IO : kPortBase + static_cast<int>(error);
}

// The kind of the last exchange of line, after a C++ call reported failure.
int LinkKind(const vtx_line& line) {
    // The error belongs to the latest exchange, so it must be read before another request goes
    // out. A failure with no recorded error becomes VTX_E_INTERNAL, so a failed call cannot come
    // back as success.
    const vtx::LinkError error = line.LastError();
    return error == vtx::LinkError::None ? VTX_E_INTERNAL : kLinkBase + static_cast<int>(error);
}

int Result(const vtx_line& line, bool ok) { return ok ? VTX_OK : LinkKind(line); }

// The kind a programming job ended with.
int JobKind(const vtx::ProgramResult& result) {
    using vtx::JobError;
    // Link errors of a job get the same numbers as those of single calls, so a caller can treat
    // both alike. A stop by the progress callback also arrives here as Cancelled unless RunJob has
    // already turned it into VTX_E_STOPPED.
    switch (result.error) {
        case JobError::None:
            return VTX_OK;
        case JobError::Link:
            return result.link == vtx::LinkError::None ? VTX_E_INTERNAL
                                                       : kLinkBase + static_cast<int>(result.link);
        case JobError::Cancelled:
            return VTX_E_CANCELLED;
        case JobError::NotConnected:
            return VTX_E_NOT_CONNECTED;
        case JobError::ImageTooLarge:
            return VTX_E_IMAGE_TOO_LARGE;
        case JobError::NotAcknowledged:
            // What came instead of the acknowledgement, as the tool names it: no reply (a
            // wrong address or hop), a collision, a garbled reply.
            if (result.link != vtx::LinkError::None)
                return kLinkBase + static_cast<int>(result.link);
            // No link error was recorded, so the job's own number is all there is to tell.
            return kJobBase + static_cast<int>(result.error);
        default:
            return kJobBase + static_cast<int>(result.error);
    }
}

// For one call: the line's cancel (then the caller's own check) is the thread's cancel
// check; the check that was there before comes back afterwards.
class CancelScope {
public:
    // The earlier check is saved before it is replaced, and the flag is cleared before the new
    // check is in place. A cancel therefore applies to the call that is running; one set between
    // two calls does not stop the next.
    explicit CancelScope(vtx_line& line) : m_line(line) {
        vtx::detail::CurrentCancelCheck(m_outer, m_outerContext);
        line.cancel.store(false);
        // The check keeps the address of this object, so the scope must stay where it is until its
        // destructor puts the earlier check back; that is why copying is deleted.
        vtx::SetCancelCheck(&CancelScope::Asked, this);
    }
    ~CancelScope() { vtx::SetCancelCheck(m_outer, m_outerContext); }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    // Either source is enough to stop the call. The line's flag is asked first, and the caller's
    // check is not run when the flag is already set.
    static bool Asked(void* context) {
        auto* scope = static_cast<CancelScope*>(context);
        return scope->m_line.cancel.load() ||
               (scope->m_outer && scope->m_outer(scope->m_outerContext));
    }

    vtx_line& m_line;
    vtx::CancelCheck m_outer = nullptr;
    void* m_outerContext = nullptr;
};

// Runs body on a valid line with every exception turned into a kind.
template <typename Body>
int Call(vtx_line* line, Body body) noexcept {
    // Every C function that works through Call gets its null test for the line here. Functions
    // that check arguments beforehand return their own error first.
    if (!line) return VTX_E_INVALID_ARGUMENT;
    try {
        // The inner block ends the CancelScope before the draining starts. The flag is then
        // cleared, because DrainAfterStop gives up as soon as it sees it set, and after a cancel
        // it would otherwise drain nothing.
        int kind = VTX_OK;
        {
            CancelScope scope(*line);
            kind = body(*line);
        }
        if (kind == VTX_E_CANCELLED || kind == VTX_E_STOPPED) {
            line->cancel.store(false);
            line->DrainAfterStop();
        }
        return kind;
    } catch (const CInvalidArgException&) {
        // An exception must not pass into a C caller. Two types have kinds of their own and the
        // rest become VTX_E_INTERNAL; on these ways out CancelScope has restored the earlier
        // check, but nothing is drained.
        return VTX_E_BAD_STATE;
    } catch (const std::bad_alloc&) {
        return VTX_E_NO_MEMORY;
    } catch (...) {
        return VTX_E_INTERNAL;
    }
}

#ifdef _WIN32
// "COM5" and "COM5:" name \\.\COM5, the form that reaches every port number.
std::string DevicePath(const char* port) {
    // "COM5:" loses its colon, passes the test for COM followed by digits and becomes \\.\COM5.
    // "COM" alone is too short and "COMX" fails the digit test; such names are returned exactly as
    // given, colon included.
    std::string name(port);
    if (!name.empty() && name.back() == ':') name.pop_back();
    bool com = name.size() > 3 && (name[0] == 'C' || name[0] == 'c') &&
               (name[1] == 'O' || name[1] == 'o') && (name[2] == 'M' || name[2] == 'm');
    // The cast matters for bytes above 127: isdigit is undefined for negative values, which a
    // signed char would give.
    for (size_t i = 3; com && i < name.size(); ++i)
        com = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
    return com ? "\\\\.\\" + name : std::string(port);
}
#else
std::string DevicePath(const char* port) { return port; }
#endif

// Copies no more than the reply brought and no more than the struct holds. After a short reply the
// rest of the caller's record keeps its earlier content. A null record is skipped.
void CopyRecord(const RP_GETINFO& info, uint8_t* record, unsigned int length) {
    if (record) std::memcpy(record, &info, length < sizeof info ? length : sizeof info);
}

// An image of size bytes at data from address 0 (none for size 0).
vtx::MemoryImage Image(const uint8_t* data, size_t size) {
    // The bytes are copied, so the image does not depend on the caller's buffer. Size 0 gives an
    // empty image and leaves data untouched, so it may be null.
    vtx::MemoryImage image;
    if (size) image.push_back({0, std::vector<uint8_t>(data, data + size)});
    return image;
}

// The runs' images (empty runs left out).
vtx::MemoryImage Image(const vtx_run* runs, size_t count) {
    // Runs keep the caller's order; nothing is sorted or merged here. ValidRuns must have passed
    // before, because a null data pointer with a size would be read.
    vtx::MemoryImage image;
    for (size_t i = 0; i < count; ++i)
        if (runs[i].size)
            image.push_back(
                {runs[i].address, std::vector<uint8_t>(runs[i].data, runs[i].data + runs[i].size)});
    return image;
}

// A null array is fine with a count of 0, and a null data pointer is fine with a size of 0.
// Everything else that is null is refused before RunsFit or Image reads it.
bool ValidRuns(const vtx_run* runs, size_t count) {
    if (!runs) return count == 0;
    for (size_t i = 0; i < count; ++i)
        if (!runs[i].data && runs[i].size) return false;
    return true;
}

// Whether every run ends within largest bytes (compared, never summed past 64 bits).
bool RunsFit(const vtx_run* runs, size_t count, uint64_t largest) {
    // The first comparison guarantees that the subtraction in the second cannot go below zero.
    // With a largest size of 65535, a run of 5 bytes at 65530 passes (65530 is not above 65530),
    // while 6 bytes at 65530 fail (65530 is above 65529).
    for (size_t i = 0; i < count; ++i)
        if (uint64_t{runs[i].size} > largest || runs[i].address > largest - runs[i].size)
            return false;
    return true;
}

// Whether images of these sizes can fit any device's memory.
bool Describable(size_t flashSize, size_t eepromSize) {
    // Passing this also means both sizes fit in 32 bits, since 65535 times 65535 is 4294836225,
    // just under 2^32. vtx_program_image relies on that when it reports its total as a uint32_t.
    return uint64_t{flashSize} <= kLargestFlash && uint64_t{eepromSize} <= kLargestEeprom;
}

void FillResult(const vtx::ProgramResult& job, int kind, vtx_program_result* out) {
    // The caller may pass no result. Otherwise the whole struct is zeroed first, so bytes of info
    // behind info_length are zero and not leftovers.
    if (!out) return;
    std::memset(out, 0, sizeof *out);
    out->error = kind;
    out->step = static_cast<int32_t>(job.step);
    out->page = static_cast<int32_t>(job.page);
    out->eeprom_address = static_cast<int32_t>(job.eepromAddress);
    out->retries = job.retries;
    out->left = static_cast<int32_t>(job.left);
    out->pages_planned = static_cast<uint32_t>(job.pagesPlanned);
    out->pages_written = static_cast<uint32_t>(job.pagesWritten);
    out->eeprom_planned = static_cast<uint32_t>(job.eepromPlanned);
    out->eeprom_written = static_cast<uint32_t>(job.eepromWritten);
    out->page_size = job.geometry.pageSize();
    out->pages = job.geometry.pages();
    out->eeprom_size = job.geometry.eepromSize();
    // A longer record is cut to the array, and info_length tells the number of bytes stored, not
    // the number received.
    out->info_length = static_cast<uint32_t>(std::min(job.info.size(), sizeof out->info));
    std::copy_n(job.info.begin(), out->info_length, out->info);
}

// Runs one engine job on line. progress, when given, may return true to stop the job
// (the result then says VTX_E_STOPPED).
struct Job {
    // The image pointers are borrowed and must outlive RunJob; null means that no image is given,
    // as in Connect. An empty progress function means that nobody is told.
    vtx::ProgramEntry entry;
    const vtx::MemoryImage* flash = nullptr;
    const vtx::MemoryImage* eeprom = nullptr;
    vtx::ProgramPolicy policy;
    std::function<bool(const vtx::ProgramProgress&)> progress;
};

int RunJob(vtx_line& line, const Job& job, vtx::ProgramResult& result) {
    vtx::Programmer programmer(line);
    bool stopped = false;
    if (job.progress) {
        // Once the host has asked to stop, it is not called again, even if the engine reports
        // further steps. The lambda refers to locals of this function, which is enough because the
        // programmer lives no longer than they do.
        programmer.SetProgress([&](const vtx::ProgramProgress& step) {
            if (!stopped && job.progress(step)) {
                stopped = true;
                programmer.Cancel();
            }
        });
    }
    result = programmer.Run(job.entry, job.flash, job.eeprom, job.policy);
    // A request to stop counts only if the job really ended as cancelled. If it finished all the
    // same, or failed for another reason first, that outcome is returned.
    if (stopped && result.error == vtx::JobError::Cancelled) return VTX_E_STOPPED;
    return JobKind(result);
}

// A connection for the writes of the caller's own: an engine job that enters, reads
// the geometry, writes nothing and leaves the device in its loader.
int Connect(vtx_line& line, vtx::EntryKind kind, int address, uint8_t* record) {
    // Taken before the job and put back only when the connection is adopted, so that later writes
    // go through the same hops.
    const std::vector<uint8_t> hops = line.RelayPath();
    Job job;
    job.entry.kind = kind;
    job.entry.address = address;
    // The dry run keeps the engine from writing, and the loader policy keeps it from sending the
    // device back to work. Together they leave a device ready for vtx_write_page and
    // vtx_write_eeprom.
    job.policy.dryRun = true;
    job.policy.leave = vtx::LeavePolicy::Loader;
    vtx::ProgramResult result;
    const int outcome = RunJob(line, job, result);
    if (record) {
        // Done before the outcome is tested, so a failed connection also hands over what the
        // device said. Up to 40 bytes are copied; a shorter record leaves the rest of the array
        // alone, except byte 36.
        std::copy_n(result.info.begin(), std::min<size_t>(result.info.size(), 40), record);
        // A record of 36 bytes ends at index 35 and so brings no byte 36; from 37 bytes on, the
        // device's own value stays.
        if (result.info.size() <= 36) record[36] = 254;  // no status from the device
    }
    if (outcome != VTX_OK) return outcome;
    line.SetRelayPath(hops);
    line.AdoptConnection();
    return VTX_OK;
}

// A reply deadline for the length of one call (0: the line's own), restored afterwards.
class QueryTimeoutFor {
public:
    // The earlier deadline is read before the new one is set, and the destructor writes it back on
    // each way out of vtx_scan, a stop or an exception included.
    QueryTimeoutFor(vtx_line& line, int ms) : m_line(line), m_ms(line.QueryTimeout()) {
        if (ms > 0) m_line.SetQueryTimeout(ms);
    }
    ~QueryTimeoutFor() { m_line.SetQueryTimeout(m_ms); }
    QueryTimeoutFor(const QueryTimeoutFor&) = delete;
    QueryTimeoutFor& operator=(const QueryTimeoutFor&) = delete;

private:
    vtx_line& m_line;
    int m_ms;
};

// A range test, so the entry constants must stay consecutive. They must also keep the numbers of
// vtx::EntryKind, because vtx_program_runs casts one to the other; the same holds for the leave
// constants and vtx::LeavePolicy.
bool ValidEntry(int entry) { return entry >= VTX_ENTRY_DIRECT && entry <= VTX_ENTRY_RESUME; }

bool ValidLeave(int leave) { return leave >= VTX_LEAVE_INTERRUPTED && leave <= VTX_LEAVE_LOADER; }

// set-address without an acknowledgement: whether the device answers at the new address
// and no longer at the old one.
bool MovedAnyway(vtx_line& line, uint8_t oldAddress, uint8_t newAddress) {
    // With equal addresses an answer would prove nothing.
    if (oldAddress == newAddress) return false;
    RP_GETINFO info{};
    // The old address is asked only if the new one answered, and it must be silent: a garbled
    // reply from there shows that something still answers, so it does not count as moved.
    // LastError() belongs to that second query.
    return line.GetInfo(newAddress, &info) && !line.GetInfo(oldAddress, &info) &&
           line.LastError() == vtx::LinkError::NoReply;
}

std::string Plural(uint32_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string WrittenText(const vtx_program_result& r) {
    // The noun follows the planned count: "1 of 1 flash page written", "3 of 10 flash pages
    // written". The EEPROM part appears only when EEPROM bytes were planned.
    std::string text = std::to_string(r.pages_written) + " of " +
                       Plural(r.pages_planned, "flash page", "flash pages") + " written";
    if (r.eeprom_planned)
        text += ", " + std::to_string(r.eeprom_written) + " of " +
                Plural(r.eeprom_planned, "EEPROM byte", "EEPROM bytes");
    return text;
}

const char* LeftText(const vtx_program_result& r) {
    // Any value other than the two known states gets the cautious wording. The advice to resume
    // needs both a job that ended in the flash step and pages still missing; a stop during the
    // EEPROM step gets the plain loader text.
    switch (r.left) {
        case VTX_LEFT_WORK:
            return "the device is back in work mode";
        case VTX_LEFT_LOADER:
            return r.pages_written < r.pages_planned && r.step == VTX_STEP_FLASH
                       ? "the device waits in its loader with its flash half written: finish "
                         "it with a resume job"
                       : "the device waits in its loader";
        default:
            return "the device may still be in its loader (its return to work mode was not "
                   "acknowledged)";
    }
}

// The words of vtx_result_text.
std::string ResultText(const vtx_program_result& r) {
    if (r.error == VTX_OK)
        return "done: " + std::to_string(r.pages_written) + " flash page" +
               (r.pages_written == 1 ? "" : "s") + " and " + std::to_string(r.eeprom_written) +
               " EEPROM byte" + (r.eeprom_written == 1 ? "" : "s") + " written";
    // Retries and written counts are told only for the two writing steps. A lost reply at page 7
    // after 1 retry, with 7 of 10 pages written, reads "the device stopped answering at flash page
    // 7: no reply (after 1 retry; 7 of 10 flash pages written); ", then where the device was left.
    const bool writing = r.step == VTX_STEP_FLASH || r.step == VTX_STEP_EEPROM;
    std::string text;
    if (r.step == VTX_STEP_FLASH && r.page >= 0)
        text = "flash page " + std::to_string(r.page);
    else if (r.step == VTX_STEP_EEPROM && r.eeprom_address >= 0)
        text = "EEPROM byte " + std::to_string(r.eeprom_address);
    else if (r.step == VTX_STEP_ENTRY)
        text = "entering programming mode";
    else if (r.step == VTX_STEP_CHECK)
        text = "checking the images against the device";
    else if (r.step == VTX_STEP_LEAVE)
        text = "returning to work mode";
    else
        text = "programming";
    if (writing && r.error == VTX_E_NO_REPLY)
        text = "the device stopped answering at " + text + ": no reply";
    else
        text += std::string(": ") + vtx_error_text(r.error);
    if (writing)
        text += " (after " + Plural(static_cast<uint32_t>(r.retries), "retry", "retries") + "; " +
                WrittenText(r) + ")";
    text += std::string("; ") + LeftText(r);
    // There is no line here, so hints that depend on its echo setting or last reply come back
    // empty. vtx_hint returns an empty text rather than null, so the first character can be tested
    // directly.
    const char* hint = vtx_hint(nullptr, r.error);
    if (*hint) text += std::string(" (") + hint + ")";
    return text;
}

}  // namespace

extern "C" {

const char* vtx_version(void) { return TELVARO_VERSION_TEXT; }

const char* vtx_error_text(int kind) {
    const char* token = nullptr;
    const char* phrase = nullptr;
    if (LibraryKind(kind, token, phrase)) return phrase;
    const OwnKind* own = FindOwn(kind);
    return own ? own->phrase : "unknown error";
}

const char* vtx_error_token(int kind) {
    const char* token = nullptr;
    const char* phrase = nullptr;
    if (LibraryKind(kind, token, phrase)) return token;
    const OwnKind* own = FindOwn(kind);
    return own ? own->token : "unknown";
}

vtx_line* vtx_line_open_ex(const char* port, int* error, int* system_error) {
    // Both outputs are optional. The references point to the caller's variables or to these
    // locals, so the code below sets them without further null tests.
    int scratch = VTX_OK, systemScratch = 0;
    int& kind = error ? *error : scratch;
    int& system = system_error ? *system_error : systemScratch;
    kind = VTX_OK;
    system = 0;
    if (!port || !*port) {
        kind = VTX_E_INVALID_ARGUMENT;
        return nullptr;
    }
    try {
        auto line = std::make_unique<vtx_line>(DevicePath(port));
        // The constructor does not report a port that failed to open, so it is asked here. Both
        // error values are read before the return, which destroys the line.
        if (!line->PortOk()) {
            kind = PortKind(line->OpenError());
            system = line->OpenSystemError();
            return nullptr;
        }
        // From here the caller owns the line and gives it back through vtx_line_close.
        return line.release();
    } catch (const std::bad_alloc&) {
        kind = VTX_E_NO_MEMORY;
    } catch (...) {
        kind = VTX_E_INTERNAL;
    }
    return nullptr;
}

vtx_line* vtx_line_open(const char* port, int* error) {
    return vtx_line_open_ex(port, error, nullptr);
}

void vtx_line_close(vtx_line* line) {
    // The destructor ends an active connection; it throws nothing.
    std::unique_ptr<vtx_line> owned(line);
    // Close has to run before the destructor, which would otherwise end a connection with
    // unfinished flash. A null line is accepted and nothing happens.
    if (owned) owned->Close();
}

// May run on another thread while a call is in progress, so it touches nothing but the atomic
// flag. It must not go through Call, whose CancelScope would clear the flag and replace the check
// of the calling thread.
int vtx_line_cancel(vtx_line* line) {
    if (!line) return VTX_E_INVALID_ARGUMENT;
    line->cancel.store(true);
    return VTX_OK;
}

// A recovery wait of 0 also turns off the draining after a stopped call.
int vtx_set_exchange_safety(vtx_line* line, int purge, int32_t recovery_ms) {
    if ((purge != 0 && purge != 1) || recovery_ms < 0 || recovery_ms > kMaxRecoveryWaitMs)
        return VTX_E_INVALID_ARGUMENT;
    return Call(line, [&](vtx_line& l) -> int {
        l.SetPurgeBeforeRequest(purge == 1);
        l.SetRecoveryWait(recovery_ms);
        return VTX_OK;
    });
}

int vtx_get_settings(vtx_line* line, int* purge, int32_t* recovery_ms, int32_t* query_timeout_ms) {
    return Call(line, [&](vtx_line& l) -> int {
        if (purge) *purge = l.PurgeBeforeRequest() ? 1 : 0;
        if (recovery_ms) *recovery_ms = l.RecoveryWait();
        if (query_timeout_ms) *query_timeout_ms = l.QueryTimeout();
        return VTX_OK;
    });
}

int vtx_relay_through(vtx_line* line, uint8_t hop) {
    return Call(line, [&](vtx_line& l) -> int {
        l.RelayThrough(hop);
        return VTX_OK;
    });
}

int vtx_relay_clear(vtx_line* line) {
    return Call(line, [&](vtx_line& l) -> int {
        l.RelayThrough(-1);
        return VTX_OK;
    });
}

int vtx_set_query_timeout(vtx_line* line, int32_t ms) {
    if (ms < 0 || ms > kMaxQueryTimeoutMs) return VTX_E_INVALID_ARGUMENT;
    return Call(line, [&](vtx_line& l) -> int {
        l.SetQueryTimeout(ms);
        return VTX_OK;
    });
}

int vtx_get_info_length(vtx_line* line, uint8_t address, uint8_t record[40], uint32_t* length) {
    if (!record) return VTX_E_INVALID_ARGUMENT;
    return Call(line, [&](vtx_line& l) -> int {
        RP_GETINFO info{};
        // record is read as well as written: its bytes are the starting content of the struct
        // given to GetInfo. If the query fails, the caller's array stays as it was.
        std::memcpy(&info, record, sizeof info);
        if (!l.GetInfo(address, &info)) return LinkKind(l);
        const unsigned int received = l.LastReplyLength();
        CopyRecord(info, record, received);
        // Clipped like the copy, so length tells how many bytes of record came from this reply.
        if (length) *length = received < sizeof info ? received : sizeof info;
        return VTX_OK;
    });
}

int vtx_get_info(vtx_line* line, uint8_t address, uint8_t record[40]) {
    return vtx_get_info_length(line, address, record, nullptr);
}

int vtx_get_state(vtx_line* line, uint8_t address, vtx_chip* chips, uint32_t capacity,
                  uint32_t* count) {
    // chips may be null with a capacity of 0, which asks for the number of chips alone.
    if (!count || (!chips && capacity > 0)) return VTX_E_INVALID_ARGUMENT;
    return Call(line, [&](vtx_line& l) -> int {
        *count = 0;
        CArray<CChip, CChip> state;
        if (!l.GetState(address, state)) return LinkKind(l);
        const uint32_t listed = static_cast<uint32_t>(state.GetSize());
        *count = listed;
        for (uint32_t i = 0; i < listed && i < capacity; ++i) {
            const CChip& chip = state[static_cast<int>(i)];
            vtx_chip& out = chips[i];
            std::memset(&out, 0, sizeof out);
            // The last byte is left out of the copy and stays zero from the memset, so the name is
            // terminated even when it fills the field.
            std::memcpy(out.name, chip.m_szName, sizeof out.name - 1);
            out.attr = static_cast<uint8_t>(chip.m_nAttr);
            out.port_count = static_cast<uint16_t>(chip.m_nPorts);
            for (int p = 0; p < chip.m_nPorts; ++p) {
                out.ports[p][0] = static_cast<uint8_t>(chip.m_Ports[p].m_nValue1);
                out.ports[p][1] = static_cast<uint8_t>(chip.m_Ports[p].m_nValue2);
            }
        }
        // With 5 chips listed and room for 3, the first 3 are filled in, count is 5 and the result
        // is VTX_E_NO_ROOM; the caller can come again with a larger array.
        return listed > capacity ? VTX_E_NO_ROOM : VTX_OK;
    });
}

int vtx_set_address(vtx_line* line, uint8_t old_address, uint8_t new_address) {
    return Call(line, [&](vtx_line& l) -> int {
        if (l.ChangeAddr(old_address, new_address)) return VTX_OK;
        // Kept before MovedAnyway runs, because its queries replace the line's last error and the
        // caller should learn why the change itself failed.
        const int kind = LinkKind(l);
        // Only a request that went out and got no usable acknowledgement can have moved it.
        const bool sent = kind != VTX_E_CANCELLED && kind != VTX_E_NO_PORT &&
                          kind != VTX_E_REQUEST_TOO_LONG && kind != VTX_E_WRITE_FAILED;
        return sent && MovedAnyway(l, old_address, new_address) ? VTX_E_MOVED_ACK_LOST : kind;
    });
}

int vtx_scan(vtx_line* line, int first, int last, int32_t timeout_ms, vtx_scan_fn found,
             void* context, int* next) {
    if (next) *next = first;
    // Device addresses end at 253; 254 is where a device in its loader answers.
    if (first < 0 || last > 253 || first > last || timeout_ms < 0 ||
        timeout_ms > kMaxQueryTimeoutMs)
        return VTX_E_INVALID_ARGUMENT;
    return Call(line, [&](vtx_line& l) -> int {
        QueryTimeoutFor timeout(l, timeout_ms);
        for (int address = first; address <= last; ++address) {
            // Set before the address is asked, so after a cancel or an error it names the address
            // still to be scanned, and a new scan can start from it.
            if (next) *next = address;
            const vtx::ScanFinding finding = vtx::ScanAddress(l, address);
            if (finding.answer == vtx::ScanAnswer::Stopped) return VTX_E_CANCELLED;
            if (finding.answer != vtx::ScanAnswer::None && found) {
                vtx_scan_finding out{};
                out.address = address;
                out.answer = static_cast<int32_t>(finding.answer);
                // Spoilage can be present beside other answers too, for example when a garbled
                // first reply was followed by a good confirming one.
                out.cause = finding.spoilage == vtx::LinkError::None
                                ? VTX_OK
                                : kLinkBase + static_cast<int>(finding.spoilage);
                out.echo_like = finding.echoLike ? 1 : 0;
                // This address has been reported, so a continued scan starts behind it: a stop at
                // 17 leaves 18 in next, while a cancel during 17 leaves 17. The different kinds
                // tell a stop by the callback from a cancel.
                if (found(context, &out) != 0) {
                    if (next) *next = address + 1;
                    return VTX_E_STOPPED;
                }
            }
        }
        if (next) *next = last + 1;
        return VTX_OK;
    });
}

int vtx_program(vtx_line* line, int entry, int address, const uint8_t* flash, size_t flash_size,
                const uint8_t* eeprom, size_t eeprom_size, uint32_t eeprom_start, int32_t retries,
                int leave, int flags, vtx_progress_fn progress, void* context,
                vtx_program_result* result) {
    // A single buffer is passed on as one run, or as a count of 0 when it is empty, so a null
    // pointer with size 0 is accepted.
    const vtx_run flashRun{0, flash, flash_size};
    const vtx_run eepromRun{eeprom_start, eeprom, eeprom_size};
    // Tested here because an empty EEPROM image passes no run, and RunsFit would then not see the
    // start address.
    if (eeprom_start > kLargestEeprom) {
        if (result) std::memset(result, 0, sizeof *result);
        if (result) result->error = VTX_E_IMAGE_TOO_LARGE;
        return VTX_E_IMAGE_TOO_LARGE;
    }
    return vtx_program_runs(line, entry, address, &flashRun, flash_size ? 1 : 0, &eepromRun,
                            eeprom_size ? 1 : 0, retries, leave, flags, progress, context, result);
}

int vtx_program_runs(vtx_line* line, int entry, int address, const vtx_run* flash_runs,
                     size_t flash_run_count, const vtx_run* eeprom_runs, size_t eeprom_run_count,
                     int32_t retries, int leave, int flags, vtx_progress_fn progress, void* context,
                     vtx_program_result* result) {
    if (result) std::memset(result, 0, sizeof *result);
    const bool valid =
        ValidRuns(flash_runs, flash_run_count) && ValidRuns(eeprom_runs, eeprom_run_count) &&
        ValidEntry(entry) && ValidLeave(leave) &&
        (entry != VTX_ENTRY_ADDRESS || (address >= 0 && address <= 253)) && retries >= 0 &&
        retries <= kMaxRetries && (flags & ~(VTX_ERASE_REST | VTX_DRY_RUN)) == 0;
    if (!valid) {
        if (result) result->error = VTX_E_INVALID_ARGUMENT;
        return VTX_E_INVALID_ARGUMENT;
    }
    // Must follow the validity test, since it reads the run arrays. The limits are those of the
    // protocol; the device's own size is known only once the job has read its geometry.
    if (!RunsFit(flash_runs, flash_run_count, kLargestFlash) ||
        !RunsFit(eeprom_runs, eeprom_run_count, kLargestEeprom)) {
        if (result) result->error = VTX_E_IMAGE_TOO_LARGE;
        return VTX_E_IMAGE_TOO_LARGE;
    }
    return Call(line, [&](vtx_line& l) -> int {
        // Built inside Call so that running out of memory here becomes VTX_E_NO_MEMORY. Both
        // images stay alive until RunJob returns, as the job only points to them.
        const vtx::MemoryImage flashImage = Image(flash_runs, flash_run_count);
        const vtx::MemoryImage eepromImage = Image(eeprom_runs, eeprom_run_count);
        Job job;
        job.entry.kind = static_cast<vtx::EntryKind>(entry);
        job.entry.address = entry == VTX_ENTRY_ADDRESS ? address : -1;  // ignored otherwise
        job.flash = &flashImage;
        job.eeprom = &eepromImage;
        job.policy.retries = retries;
        job.policy.leave = static_cast<vtx::LeavePolicy>(leave);
        job.policy.eraseRest = (flags & VTX_ERASE_REST) != 0;
        job.policy.dryRun = (flags & VTX_DRY_RUN) != 0;
        if (progress) {
            job.progress = [&](const vtx::ProgramProgress& step) {
                return progress(context, static_cast<uint32_t>(step.done),
                                static_cast<uint32_t>(step.total)) != 0;
            };
        }
        vtx::ProgramResult outcome;
        const int kind = RunJob(l, job, outcome);
        // Filled after failed jobs too, so the caller can see the step, the counts and where the
        // device was left.
        FillResult(outcome, kind, result);
        return kind;
    });
}

int vtx_connect_direct(vtx_line* line, uint8_t record[40]) {
    return Call(line,
                [&](vtx_line& l) -> int { return Connect(l, vtx::EntryKind::Direct, -1, record); });
}

int vtx_connect_dtr(vtx_line* line, uint8_t record[40]) {
    return Call(
        line, [&](vtx_line& l) -> int { return Connect(l, vtx::EntryKind::DtrPulse, -1, record); });
}

int vtx_connect_address(vtx_line* line, uint8_t address, uint8_t record[40]) {
    // The parameter can hold up to 255, but 254 and 255 are not addresses of single devices in
    // work mode.
    if (address > 253) return VTX_E_INVALID_ARGUMENT;
    return Call(line, [&](vtx_line& l) -> int {
        return Connect(l, vtx::EntryKind::Address, address, record);
    });
}

int vtx_program_info(vtx_line* line, uint32_t* page_size, uint32_t* pages, uint32_t* eeprom_size) {
    return Call(line, [&](vtx_line& l) -> int {
        if (!l.ConnectOk()) return VTX_E_NOT_CONNECTED;
        const RP_PRGINFO& info = l.ProgramInfo();
        if (page_size) *page_size = info.pageSize();
        if (pages) *pages = info.pages();
        if (eeprom_size) *eeprom_size = info.eepromSize();
        return VTX_OK;
    });
}

int vtx_write_page(vtx_line* line, uint32_t page, const uint8_t* data, size_t size) {
    return Call(line, [&](vtx_line& l) -> int {
        if (!l.ConnectOk()) return VTX_E_NOT_CONNECTED;
        // A page is written whole: the caller has to fill up a shorter last page itself, since any
        // other size is refused.
        if (!data || size != l.ProgramInfo().pageSize()) return VTX_E_INVALID_ARGUMENT;
        if (page >= l.ProgramInfo().pages()) return VTX_E_OUT_OF_RANGE;
        // Set before the write, not after its success: a page whose acknowledgement is lost may
        // have changed the flash, and Close must then leave the device in its loader.
        l.pagesWritten = true;
        return Result(l, l.WriteFlashPage(static_cast<int>(page), data, size));
    });
}

int vtx_write_eeprom(vtx_line* line, uint32_t address, uint8_t value) {
    return Call(line, [&](vtx_line& l) -> int {
        if (!l.ConnectOk()) return VTX_E_NOT_CONNECTED;
        if (address >= l.ProgramInfo().eepromSize()) return VTX_E_OUT_OF_RANGE;
        return Result(l, l.WriteEeprom(static_cast<int>(address), value));
    });
}

int vtx_program_image(vtx_line* line, const uint8_t* flash, size_t flash_size,
                      const uint8_t* eeprom, size_t eeprom_size, uint32_t retries,
                      vtx_progress_fn progress, void* context) {
    if ((!flash && flash_size) || (!eeprom && eeprom_size) ||
        retries > static_cast<uint32_t>(kMaxRetries))
        return VTX_E_INVALID_ARGUMENT;
    // Sizes are compared, never summed: a size near SIZE_MAX cannot wrap into a fit.
    if (!Describable(flash_size, eeprom_size)) return VTX_E_IMAGE_TOO_LARGE;
    return Call(line, [&](vtx_line& l) -> int {
        if (!l.ConnectOk()) return VTX_E_NOT_CONNECTED;
        const RP_PRGINFO& geometry = l.ProgramInfo();
        // The product is formed in 64 bits so that it cannot wrap. With 512 pages of 128 bytes,
        // 65536 bytes fit and 65537 do not.
        if (uint64_t{flash_size} > uint64_t{geometry.pageSize()} * geometry.pages() ||
            eeprom_size > geometry.eepromSize())
            return VTX_E_IMAGE_TOO_LARGE;
        const std::vector<uint8_t> hops = l.RelayPath();
        const vtx::MemoryImage flashImage = Image(flash, flash_size);
        const vtx::MemoryImage eepromImage = Image(eeprom, eeprom_size);
        Job job;
        job.entry.kind = vtx::EntryKind::Connected;
        job.flash = &flashImage;
        job.eeprom = &eepromImage;
        job.policy.retries = static_cast<int>(retries);
        job.policy.leave = vtx::LeavePolicy::Loader;
        // Told in pages and EEPROM bytes, as before the engine.
        uint32_t done = 0;
        if (progress) {
            job.progress = [&](const vtx::ProgramProgress& step) {
                if (step.done == 0) return false;  // the job's start
                // Guards the division below against a page size of 0.
                const size_t pageSize = geometry.pageSize() ? geometry.pageSize() : 1;
                // Rounds the flash up to whole pages: 300 bytes in pages of 128 are (300 + 127) /
                // 128 = 3 pages, and with 4 EEPROM bytes the total is 7. done counts the calls
                // made here, not the engine's own steps.
                const auto total =
                    static_cast<uint32_t>((flash_size + pageSize - 1) / pageSize + eeprom_size);
                return progress(context, ++done, total) != 0;
            };
        }
        vtx::ProgramResult outcome;
        const int kind = RunJob(l, job, outcome);
        // The connection stays, unless the flash was left unfinished: that device stays
        // in its loader and nothing (not even the close) sends it back to work.
        if (outcome.left == vtx::DeviceState::Loader && !outcome.flashIncomplete()) {
            // Decided by the device's state and not by kind, so a job that failed in the EEPROM
            // step can still leave a usable connection. The relay path and the connection are put
            // back together, as in Connect.
            l.SetRelayPath(hops);
            l.AdoptConnection();
        }
        return kind;
    });
}

int vtx_to_work(vtx_line* line) {
    return Call(line, [&](vtx_line& l) -> int {
        if (!l.ConnectOk()) return VTX_E_NOT_CONNECTED;
        // If the device does not confirm, the connection is kept and the caller can try again;
        // Detach comes only after success.
        if (!l.ToWork()) return LinkKind(l);
        l.Detach();
        return VTX_OK;
    });
}

int vtx_disconnect(vtx_line* line) {
    return Call(line, [&](vtx_line& l) -> int { return l.Disconnect() ? VTX_OK : LinkKind(l); });
}

int vtx_detach(vtx_line* line) {
    return Call(line, [&](vtx_line& l) -> int {
        // No ToWork comes before this, so a device in its loader stays there. It needs no active
        // connection.
        l.Detach();
        return VTX_OK;
    });
}

// Does not go through Call, so it leaves a pending cancel alone and accepts a const line. A null
// line gives 0, the same as a device not in its loader.
int vtx_device_in_loader(const vtx_line* line) { return line && line->DeviceInLoader() ? 1 : 0; }

int vtx_set_rs485(vtx_line* line, int mode, int rts_on_send, int32_t delay_before_ms,
                  int32_t delay_after_ms) {
    // The mode is cast to vtx::Rs485Mode below, so the constants have to keep the numbers of that
    // enum. Both delays may be 0 to 100 ms.
    if (mode < VTX_RS485_OFF || mode > VTX_RS485_SOFTWARE || delay_before_ms < 0 ||
        delay_before_ms > 100 || delay_after_ms < 0 || delay_after_ms > 100)
        return VTX_E_INVALID_ARGUMENT;
    return Call(line, [&](vtx_line& l) -> int {
        vtx::Rs485Settings settings;
        settings.mode = static_cast<vtx::Rs485Mode>(mode);
        settings.rtsOnSend = rts_on_send != 0;
        settings.delayBeforeSendMs = delay_before_ms;
        settings.delayAfterSendMs = delay_after_ms;
        const vtx::PortError error = l.SetRs485(settings);
        return error == vtx::PortError::None ? VTX_OK : PortKind(error);
    });
}

int vtx_set_local_echo(vtx_line* line, int on) {
    return Call(line, [&](vtx_line& l) -> int {
        l.SetLocalEcho(on != 0);
        return VTX_OK;
    });
}

const char* vtx_hint(const vtx_line* line, int kind) {
    // Without a line the echo setting is unknown and counts as off, so the collision hint is then
    // empty.
    const bool echo = line && line->LocalEcho();
    switch (kind) {
        case VTX_E_REPLY_TOO_LONG:
            // LooksLikeEcho examines the line's last exchange, so the hint must be asked for
            // before another request is made. The 112 in the text is the start byte 0x71 (113)
            // less one, the length it is compared with.
            return line && vtx::LooksLikeEcho(*line)
                       ? "a reply announcing 112 bytes is what the line's echo of a request "
                         "looks like: if the line hands back what it is sent, turn local "
                         "echo on"
                       : "";
        case VTX_E_NO_ECHO:
            return "the line gave back less than it was sent: turn local echo off on a line "
                   "that does not echo";
        case VTX_E_COLLISION:
            return echo ? "the line gave back something other than the request: another "
                          "device sent at the same time, or the line does not echo and a "
                          "reply was read as the echo (then turn local echo off)"
                        : "";
        case VTX_E_PORT_PERMISSION:
            return "is the user in the dialout group? sudo usermod -aG dialout $USER, then "
                   "log in again";
        case VTX_E_PORT_BUSY:
            return "another program has it open";
        case VTX_E_PORT_RS485_REFUSED:
            return "software direction control switches RTS from this library, and adapters "
                   "with automatic direction need none";
        case VTX_E_SEVERAL_DEVICES:
            return "the command that enters programming mode would reach them all: give "
                   "each device an address of its own and reach it by its address";
        case VTX_E_LOADER_OCCUPIED:
            return "finish the device waiting in its loader first with a resume job, or "
                   "return it to work mode";
        case VTX_E_NO_LOADER:
            return "nothing answers at 254: nothing to resume";
        default:
            return "";
    }
}

int vtx_result_text(const vtx_program_result* result, char* buffer, size_t size) {
    if (!result) return -1;
    try {
        const std::string text = ResultText(*result);
        if (buffer && size > 0) {
            // One place is kept for the terminator. A text of 50 characters in a buffer of 20
            // gives 19 characters and a zero at index 19.
            const size_t copied = std::min(text.size(), size - 1);
            std::memcpy(buffer, text.data(), copied);
            buffer[copied] = '\0';
        }
        // The full length, even when the text was cut or no buffer was given, so a caller can ask
        // with a null buffer first and then provide this length plus one.
        return static_cast<int>(text.size());
    } catch (...) {
        return -1;
    }
}

int vtx_set_monitor(vtx_line* line, vtx_monitor_fn monitor, void* context) {
    return Call(line, [&](vtx_line& l) -> int {
        // The old monitor is taken off the line before the next assignment destroys it, so the
        // line holds no pointer to a dead object. If making the new one throws, the line is left
        // without a monitor. A null function simply removes the trace.
        l.SetMonitor(nullptr);
        l.monitor = monitor ? std::make_unique<vtx_line::Monitor>(monitor, context) : nullptr;
        l.SetMonitor(l.monitor.get());
        return VTX_OK;
    });
}

}  // extern "C"
