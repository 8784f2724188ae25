// Runs a program as a child process with its output captured, for tests of command-
// line tools: standard input is /dev/null, the environment is the test's with changes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ToolResult {
    int status = -1;  // exit status, or 128 + signal number when killed by a signal
    std::string out;
    std::string err;
};

class Tool {
public:
    // Starts program with args; env entries override (an empty value unsets).
    Tool(const std::string& program, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& env = {});
    ~Tool();  // kills the child if it still runs
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    void Signal(int number);
    // Waits until a signal sent is no longer pending: the child has taken it (its
    // handler ran or runs). False when it did not in time or the child is gone.
    bool SignalTaken(int number,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits for the end (std::nullopt when it did not end in time).
    std::optional<ToolResult> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Standard output so far.
    std::string OutSoFar() const;

private:
    pid_t m_pid = -1;
    std::string m_outPath, m_errPath;
};

// Starts, waits and returns the result.
ToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {});

}  // namespace testsupport
