// Entering programming mode and leaving it.
#include "program_session.h"

#include <algorithm>
#include <chrono>

#include "failure.h"
#include "signals.h"

namespace cli {
namespace {

constexpr int kDirectAddress = 255;
constexpr int kConnectMs = 5000;    // polling of the program information after the entry
constexpr int kSecondReplyMs = 50;  // wait for a second answer at 255
constexpr int kToWorkTries = 3;

}  // namespace

ProgramSession::ProgramSession(Line& line, const ProgramOptions& program)
    : m_line(line), m_program(program) {
    m_target = program.address >= 0 ? line.DeviceText(program.address) : "device on " + line.path();
}

bool ProgramSession::MayBeInLoader() const { return m_line.device().DeviceInLoader(); }

void ProgramSession::TakeInfo(bool answered, const RP_GETINFO& info, size_t length) {
    m_info.clear();
    if (answered) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
        m_info.assign(bytes, bytes + std::min(length, sizeof info));
    }
    if (m_guard) m_guard(m_info);
}

void ProgramSession::Enter() {
    if (m_program.address >= 0)
        EnterRelay();
    else
        EnterDirect();
    m_line.FlushTrace();
}

// Command 7 at 255 reaches every device on a direct line. Overlapping answers to the
// information query arrive garbled or one after the other: either refuses the run.
void ProgramSession::CheckOneDeviceAt255() {
    CPgmComm& device = this->device();
    RP_GETINFO info{};
    if (!device.GetInfo(kDirectAddress, &info)) {
        const vtx::LinkError error = device.LastError();
        // Nobody answers: a device waiting in its loader, or none; command 8 tells.
        if (error == vtx::LinkError::NoReply || StopRequested()) return TakeInfo(false, info, 0);
        throw Failure(EX_UNAVAILABLE,
                      "the information query at 255 on " + m_line.path() +
                          " got a spoiled reply (" + vtx::Describe(error) +
                          "): more than one device may be on the line; use --address "
                          "A to reach one device by its own address; nothing written",
                      "severalDevices");
    }
    const size_t length = device.LastReplyLength();
    unsigned char scratch[255];
    unsigned int extra = 0;
    device.ReadPack(scratch, sizeof scratch, extra, kSecondReplyMs);
    if (device.LastError() != vtx::LinkError::NoReply)
        throw Failure(EX_UNAVAILABLE,
                      "more than one device answered the information query at 255 on " +
                          m_line.path() +
                          ": the command that enters programming mode would reach them all; "
                          "use --address A to reach one device by its own address; nothing "
                          "written",
                      "severalDevices");
    TakeInfo(true, info, length);
}

void ProgramSession::EnterDirect() {
    CPgmComm& device = this->device();
    device.RelayThrough(-1);
    if (m_program.dtr) {
        // The pulse and the polling that follows are the library's; its polling asks
        // the cancel check between exchanges.
        RP_GETINFO info{};
        const bool answered = device.GetInfo(kDirectAddress, &info);
        TakeInfo(answered, info, device.LastReplyLength());
        ThrowIfStopped("before programming mode was entered; nothing written");
        if (!device.ConnectDirect(true, &info))
            FailEntry("did not give its program information within 5 s of the DTR pulse");
        device.Detach();  // the run ends the connection itself
        return;
    }
    CheckOneDeviceAt255();
    ThrowIfStopped("before programming mode was entered; nothing written");
    device.ToProg(kDirectAddress);  // a device already in its loader may not answer
    if (!PollProgramInfo(kConnectMs)) FailEntry("did not give its program information within 5 s");
}

void ProgramSession::EnterRelay() {
    CPgmComm& device = this->device();
    m_line.UseRelayPath();
    RP_GETINFO info{};
    // A device waiting in its loader may not answer.
    const bool answered = device.GetInfo(m_program.address, &info);
    TakeInfo(answered, info, device.LastReplyLength());
    ThrowIfStopped("before programming mode was entered; nothing written");
    if (!device.ToProg(m_program.address)) {
        const vtx::LinkError error = device.LastError();
        // A device waiting in its loader from an earlier run answers command 8 only.
        if (error != vtx::LinkError::NoReply || !device.PrgInfo())
            FailEntry(
                std::string("did not acknowledge the command that enters programming mode (") +
                vtx::Describe(error) + ")");
        return;
    }
    if (!PollProgramInfo(0))
        FailEntry("entered programming mode but did not give its program information");
}

// Command 8 until a whole record comes, ms at most (0: one try).
bool ProgramSession::PollProgramInfo(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (device().PrgInfo()) return true;
        if (StopRequested() || device().LastError() == vtx::LinkError::WriteFailed ||
            std::chrono::steady_clock::now() >= end)
            return false;
    }
}

void ProgramSession::FailEntry(const std::string& step) {
    m_line.FlushTrace();
    const vtx::LinkError error = device().LastError();
    std::string message = m_target + " " + step;
    if (error != vtx::LinkError::None && step.find('(') == std::string::npos)
        message += std::string(" (") + vtx::Describe(error) + ")";
    int status = StatusOfLinkError(error);
    std::string kind = KindOfLinkError(error);
    if (StopRequested()) {
        status = 128 + StopSignal();
        kind = "interrupted";
        message = "interrupted by " + SignalName(StopSignal()) + " while entering programming mode";
    }
    if (MayBeInLoader()) {
        message += "; nothing written; " + Leave(false);
    } else {
        message += "; nothing written; the device did not enter programming mode";
    }
    if (status == EX_USAGE || status == EX_SOFTWARE) status = EX_UNAVAILABLE;
    throw Failure(status, message, kind);
}

std::string ProgramSession::Leave(bool flashIncomplete) {
    CPgmComm& device = this->device();
    std::string note;
    if (!MayBeInLoader()) {
        note = "the device did not enter programming mode";
    } else if (m_program.stay) {
        note = "device left in programming mode (--stay)";
    } else if (flashIncomplete && !m_program.forceWork) {
        note =
            "device left in programming mode with its flash incomplete: run the same "
            "program command again to finish it (or add --force-work to return it to work "
            "mode as it is)";
    } else {
        bool back = false;
        for (int attempt = 0; attempt < kToWorkTries && !back; ++attempt) back = device.ToWork();
        m_leftAsMeant = back;
        note = back ? "device back in work mode"
                    : "device did not acknowledge the return to work mode: it may still be in "
                      "programming mode";
    }
    device.Detach();  // command 11 was sent already, or is not wanted
    m_line.FlushTrace();
    return note;
}

}  // namespace cli
