// A programming run's connection to the device: entering programming mode (by
// command, through a relay path, or by a DTR pulse), and leaving the device at the
// end by the interrupted-flash policy. Every wait checks for a stop request between
// exchanges.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "line.h"
#include "options.h"

namespace cli {

class ProgramSession {
public:
    ProgramSession(Line& line, const ProgramOptions& program);

    Line& line() { return m_line; }
    CPgmComm& device() { return m_line.device(); }
    // "device 7 (via 9,12)" or "device on /dev/ttyUSB0".
    const std::string& target() const { return m_target; }

    // Called with the information record the device gave before programming mode is
    // entered (empty: it gave none, as a device waiting in its loader); it may throw
    // Failure to refuse the device, before anything is sent that enters the mode.
    using InfoGuard = std::function<void(const std::vector<unsigned char>& record)>;
    void SetInfoGuard(InfoGuard guard) { m_guard = std::move(guard); }
    // The information record of the device (empty: none came).
    const std::vector<unsigned char>& InfoRecord() const { return m_info; }

    // Brings the device into programming mode and reads its program information.
    // Throws Failure naming the step that failed and where the device was left.
    void Enter();

    // Whether the device may be in programming mode now.
    bool MayBeInLoader() const;

    // Leaves the device by the policy: with --stay, or with flashIncomplete (a flash
    // write begun and not finished) and no --force-work, in programming mode; else
    // back in work mode (three tries). Returns the note that says where it is.
    std::string Leave(bool flashIncomplete);
    // Whether Leave brought the device back to work mode or left it on purpose.
    bool LeftAsMeant() const { return m_leftAsMeant; }

private:
    void CheckOneDeviceAt255();
    void TakeInfo(bool answered, const RP_GETINFO& info, size_t length);
    void EnterDirect();
    void EnterRelay();
    bool PollProgramInfo(int ms);
    [[noreturn]] void FailEntry(const std::string& step);

    Line& m_line;
    const ProgramOptions& m_program;
    std::string m_target;
    bool m_leftAsMeant = true;
    InfoGuard m_guard;
    std::vector<unsigned char> m_info;
};

}  // namespace cli
