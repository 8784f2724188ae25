// A programming run's connection to the device: entering programming mode (by
// command, through a relay path, or by a DTR pulse), and leaving the device at the
// end by the interrupted-flash policy. Every wait checks for a stop request between
// exchanges.
#pragma once

#include <string>

#include "line.h"
#include "options.h"

namespace cli {

class ProgramSession {
public:
    ProgramSession(Line& line, const GlobalOptions& options, const ProgramOptions& program);

    Line& line() { return m_line; }
    CPgmComm& device() { return m_line.device(); }
    // "device 7 (via 9,12)" or "device on /dev/ttyUSB0".
    const std::string& target() const { return m_target; }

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
    void EnterDirect();
    void EnterRelay();
    bool PollProgramInfo(int ms);
    [[noreturn]] void FailEntry(const std::string& step);

    Line& m_line;
    const GlobalOptions& m_options;
    const ProgramOptions& m_program;
    std::string m_target;
    bool m_leftAsMeant = true;
};

}  // namespace cli
