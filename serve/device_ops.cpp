/*
 * Runs a scan, an information query, a state query or an address change for a job and returns the
 * outcome as JSON. The four operations share one shape: a CancelScope hands the job to the
 * library's cancel check, a DeviceLine opens the port, and the call on the link or line follows.
 * The scope is made first so that it is destroyed last and covers the line from opening to
 * closing. Scan also reports to the job while it runs, through ScanEvents.
 */
#include "device_ops.h"

#include <vtx/telvaro.h>

#include <algorithm>

#include "station/address.h"
#include "station/failure.h"
#include "station/line.h"
#include "station/outcome.h"
#include "station/scan.h"
#include "station/text.h"

namespace serve {
namespace {

// The status byte's place in the information record.
constexpr size_t kStatusByte = 36;

// Only the job's own stop: a signal reaches the jobs through Console::Shutdown, which
// says what it stopped.
bool StopAsked(void* context) { return static_cast<const Job*>(context)->Cancelled(); }

// Turns a stop of the job into a stop failure, so that an exchange given up on request is not
// reported as a fault of the device.
void ThrowIfCancelled(const Job& job, const std::string& what) {
    if (job.Cancelled()) throw station::StopFailure(what);
}

json ChipsJson(const CArray<CChip, CChip>& chips) {
    json list = json::array();
    for (int i = 0; i < chips.GetSize(); ++i) {
        const CChip& chip = chips[i];
        json ports = json::array();
        for (int p = 0; p < chip.m_nPorts; ++p)
            ports.push_back({chip.m_Ports[p].m_nValue1, chip.m_Ports[p].m_nValue2});
        list.push_back({{"index", i},
                        {"name", station::Printable(chip.m_szName)},
                        {"attr", chip.m_nAttr},
                        {"ports", ports}});
    }
    return list;
}

}  // namespace

// The library takes a plain void pointer, hence the const_cast; StopAsked casts it back to a const
// Job and only reads it. The job must outlive the scope.
CancelScope::CancelScope(const Job& job) { vtx::SetCancelCheck(StopAsked, const_cast<Job*>(&job)); }

// Clears the check instead of restoring an earlier one, so scopes must not be nested.
CancelScope::~CancelScope() { vtx::SetCancelCheck(nullptr, nullptr); }

DeviceLine::DeviceLine(const Target& target) : m_line(target.port, target.via, false, true) {
    m_line.UseRelayPath();
}

// Info and State use their data right after the failure test, so this must not return.
void DeviceLine::Fail(int address, const std::string& what, const Job& job) {
    ThrowIfCancelled(job, what);
    m_line.FailExchange(address, what);
}

namespace {

// The console's side of a scan: progress, and an event per device as it answers.
class ScanEvents : public station::ScanSink {
public:
    ScanEvents(Job& job, const Target& target, int from, int to)
        : m_job(job), m_target(target), m_from(from), m_to(to) {}

    bool StopAsked() override { return m_job.Cancelled(); }
    // Progress keeps just the newest position of the port, while Found emits an event that stays
    // in the job's list.
    void At(int address, size_t found) override {
        m_job.Progress(
            m_target.port,
            {{"step", "scan"}, {"at", address}, {"from", m_from}, {"to", m_to}, {"found", found}});
    }
    void Found(int address) override {
        m_job.Emit("found", {{"port", m_target.port}, {"address", address}});
    }
    void Unconfirmed(int address) override {
        m_job.Emit("log", {{"port", m_target.port},
                           {"message", station::UnconfirmedText(address, "timeoutMs")}});
    }
    void Odd(int address, const std::string& what) override {
        m_job.Emit("log", {{"port", m_target.port},
                           {"message", "device " + std::to_string(address) + " " + what}});
    }

private:
    Job& m_job;
    const Target& m_target;
    int m_from, m_to;
};

}  // namespace

json Scan(Job& job, const Target& target, int from, int to, int timeoutMs) {
    CancelScope scope(job);
    DeviceLine line(target);
    // Zero or a negative value leaves the link's own timeout; the result reports whichever is in
    // force.
    if (timeoutMs > 0) line.link().SetQueryTimeout(timeoutMs);
    ScanEvents events(job, target, from, to);
    const station::ScanSummary summary = station::ScanRange(line.line(), from, to, events);
    json object = station::ScanJson(summary, target.via, line.link().QueryTimeout());
    object["port"] = target.port;
    const std::string spoilage = station::SpoilageText(summary);
    if (!spoilage.empty()) object["note"] = spoilage;
    // A stopped scan still returns its summary, with the failure's fields merged in, instead of
    // throwing. Stopped at address 40, it says "scan stopped before address 40".
    if (!summary.complete()) {
        const station::Failure stop = station::StopFailure("scan stopped before address " +
                                                           std::to_string(summary.stoppedAt));
        object.update(station::FailureJson(stop.kind(), stop.what(), stop.status()));
    }
    return object;
}

json Info(Job& job, const Target& target, int address) {
    CancelScope scope(job);
    DeviceLine line(target);
    RP_GETINFO info{};
    if (!line.link().GetInfo(address, &info)) line.Fail(address, "information query", job);
    // A device may send less than the whole record: only what it sent is shown.
    const size_t length = std::min<size_t>(line.link().LastReplyLength(), sizeof info);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
    // The status sits at index 36, so at least 37 bytes must have come; with 36 the field is null
    // rather than the zero info started with.
    const bool hasStatus = length > kStatusByte;
    return {{"address", address},
            {"via", target.via},
            {"record", station::Hex(bytes, length)},
            {"text", station::Printable(std::string(reinterpret_cast<const char*>(bytes), length))},
            {"length", length},
            {"short", length < sizeof info},
            {"status", hasStatus ? json(info.status) : json()},
            {"port", target.port}};
}

json State(Job& job, const Target& target, int address) {
    CancelScope scope(job);
    DeviceLine line(target);
    CArray<CChip, CChip> chips;
    bool ok = false;
    try {
        ok = line.link().GetState(address, chips);
    } catch (const CInvalidArgException&) {
        throw station::Failure(station::ExitStatusOf(vtx::LinkError::Refused),
                               line.DeviceText(address) +
                                   ": state query failed: a port entry names a chip the state "
                                   "does not list",
                               vtx::Token(vtx::LinkError::Refused));
    }
    if (!ok) line.Fail(address, "state query", job);
    return {{"address", address},
            {"via", target.via},
            {"chips", ChipsJson(chips)},
            {"port", target.port}};
}

json SetAddress(Job& job, const Target& target, int oldAddress, int newAddress, bool force) {
    CancelScope scope(job);
    DeviceLine line(target);
    // No return value is looked at here: a failed change has to leave as an exception, since the
    // object below merely echoes the arguments.
    station::ChangeAddress(line.line(), oldAddress, newAddress, force);
    return {{"oldAddress", oldAddress},
            {"newAddress", newAddress},
            {"via", target.via},
            {"port", target.port}};
}

}  // namespace serve
