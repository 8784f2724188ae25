// The programming engine: one whole programming job on a line (entry into the loader,
// the checks that keep the wrong device from being written, the flash pages and EEPROM
// bytes with retries, and where the device is left), for every face of the library:
// the telvaro tool, the C interface, Python and the service console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors.h"
#include "pgmcomm.h"
#include "telvaro_export.h"

namespace vtx {

// One run of consecutive bytes of a memory image, from `address` on.
struct MemoryRun {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};
// A memory image as runs in any order; where runs overlap, the later one wins.
using MemoryImage = std::vector<MemoryRun>;

// How the device is brought into its loader.
enum class EntryKind : int {
    Direct = 0,    // command 7 to 255: the one device on a point-to-point line
    Address = 1,   // command 7 to `address` through the line's relay path
    DtrPulse = 2,  // a DTR pulse resets the device on a direct line into its loader
    // A device already waiting in its loader (left there by a run). It is left there
    // unless the job writes its whole flash image or the policy is Work; several
    // devices waiting are refused with nothing sent. No address and no information
    // check (ResumeUnchecked): the loader answers neither.
    Resume = 3,
    Connected = 4,  // the line's connection, made by the caller (ConnectDirect/Relay)
};

struct ProgramEntry {
    EntryKind kind = EntryKind::Direct;
    int address = -1;  // EntryKind::Address: 0..253
};

// Where the device is left when the job ends.
enum class LeavePolicy : int {
    // Back to work mode, except while a flash write has begun and not finished (a
    // failure or a stop between the first and the last page): then in its loader, to
    // be finished by a Resume job.
    Interrupted = 0,
    Work = 1,    // back to work mode whatever happened
    Loader = 2,  // in its loader whatever happened
};

struct ProgramPolicy {
    int retries = 3;  // further tries of a failed write, 0..1000
    LeavePolicy leave = LeavePolicy::Interrupted;
    bool eraseRest = false;  // also write every flash page the image leaves out, as 0xFF
    bool dryRun = false;     // enter, read and check the geometry, write nothing, leave
};

enum class ProgramStep : int {
    Entry = 0,   // reaching the device and its loader
    Check = 1,   // the images and the relay path against the device's geometry
    Flash = 2,   // writing flash pages
    Eeprom = 3,  // writing EEPROM bytes
    Leave = 4,   // returning the device to work mode
    Done = 5,
};

// Where the device was left.
enum class DeviceState : int {
    Work = 0,    // in work mode (never entered its loader, or acknowledged the return)
    Loader = 1,  // in its loader, on purpose (policy) or because the flash is incomplete
    // May be in its loader: the return to work mode was not acknowledged, or command 7
    // went out and its acknowledgement was missing or spoiled.
    Unknown = 2,
    // Untouched: the job sent nothing that moves a device (refused before command 7, or
    // a resume that found several devices waiting), so every device is where it was.
    Untouched = 3,
};

struct ProgramProgress {
    ProgramStep step = ProgramStep::Entry;
    size_t done = 0;          // bytes written (flash pages count whole)
    size_t total = 0;         // bytes the job writes
    long page = -1;           // flash page just written, or being retried (-1: none)
    long eepromAddress = -1;  // EEPROM byte being retried (-1: none)
    int retries = 0;          // retries used so far
    // A retry is about to begin: what the failed try came to (None otherwise).
    LinkError retryAfter = LinkError::None;
};

struct ProgramResult {
    JobError error = JobError::None;
    LinkError link = LinkError::None;       // the failing exchange's record, when there was one
    ProgramStep step = ProgramStep::Entry;  // reached (Done when everything was written)
    long page = -1;                         // flash page that failed (-1: none)
    long eepromAddress = -1;                // EEPROM byte that failed (-1: none)
    int retries = 0;                        // retries used
    DeviceState left = DeviceState::Work;
    bool entered = false;       // the device reached its loader (acknowledged, pulsed or resumed)
    std::vector<uint8_t> info;  // the information record the device gave (empty: none)
    RP_PRGINFO geometry{};      // the program information read at entry
    size_t pagesPlanned = 0, pagesWritten = 0;
    size_t eepromPlanned = 0, eepromWritten = 0;
    size_t bytesWritten = 0;
    bool flashStarted = false;  // a flash page write was sent
    std::string refusal;        // JobError::Refused: the information check's reason

    bool ok() const { return error == JobError::None; }
    // Whether the flash was begun and not finished.
    bool flashIncomplete() const { return flashStarted && pagesWritten < pagesPlanned; }
};

// Runs programming jobs on a line it does not own. The line must outlive the object;
// one job at a time, on the calling thread. The line's relay path addresses the device
// (EntryKind::Address), and the engine turns on the line's exchange safety (purge
// before each request, recovery wait after a failed reply) for the job's duration.
//
// The rules, in order: the device's information query is answered by one device alone
// (the engine listens one query time-out after the answer and through the recovery
// wait that follows: a second or garbled answer refuses the job); the information
// check, when set, accepts the record; the loader address 254 is silent (a device
// already waiting in its loader refuses the job, unless the job is to resume it);
// command 7 is acknowledged once (a byte heard during the second that follows it, a
// second device's acknowledgement or late answer, refuses the job before the first
// page: SeveralDevices); the program information is read once, answered once, and
// sizes every write (a different record on a later read stops the job); the images
// and the relay path fit the geometry. Nothing is written before all of them hold. A
// byte waiting before a page write (a doubled page status or program information)
// stops the job as SeveralDevices. A device later than about 1.5 s after the
// information query is not heard.
class TELVARO_API Programmer {
public:
    explicit Programmer(CPgmComm& line);
    ~Programmer();
    Programmer(const Programmer&) = delete;
    Programmer& operator=(const Programmer&) = delete;

    // Called on the job's thread with each step and page; must not use the line.
    using ProgressFn = std::function<void(const ProgramProgress&)>;
    void SetProgress(ProgressFn progress);
    // Called with the information record before command 7 (empty: the device gave none);
    // returns "" to go on, or the reason to refuse the device (JobError::Refused).
    using InfoCheck = std::function<std::string(const std::vector<uint8_t>& record)>;
    void SetInfoCheck(InfoCheck check);

    // Runs one job: flash and eeprom may be null (nothing to write there).
    ProgramResult Run(const ProgramEntry& entry, const MemoryImage* flash,
                      const MemoryImage* eeprom, const ProgramPolicy& policy);

    // From any thread: the running job stops within one exchange (JobError::Cancelled)
    // and leaves the device by its policy; a job started later runs normally. Safe to
    // call when no job runs (the next job then stops at once).
    void Cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The highest address an image holds + 1 (0 for an empty image).
TELVARO_API uint64_t ImageEnd(const MemoryImage& image);

}  // namespace vtx
