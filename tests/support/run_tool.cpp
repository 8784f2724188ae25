// Child processes for tool tests: fork and exec with output to temporary files.
#include "run_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

// The file must exist on return: the Tool constructor opens it without O_CREAT.
std::string TempFile() {
    char name[] = "/tmp/tool-output.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("cannot make a temporary file");
    close(fd);
    return name;
}

// An empty or unreadable file gives "".
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// env is laid over the inherited environment: a value replaces the variable of that name, and an
// empty value removes it. The program is not looked up in PATH, so it must be given as a path.
Tool::Tool(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env)
    : m_outPath(TempFile()), m_errPath(TempFile()) {
    // Everything is prepared before fork: the test has threads running, so the child
    // makes only async-signal-safe calls.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Entries named in env are left out here, whatever their new value; for "LC_ALL=de_DE" the
        // name compared is "LC_ALL".
        if (!env.count(text.substr(0, text.find('=')))) envp.push_back(text);
    }
    for (const auto& [name, value] : env)
        if (!value.empty()) envp.push_back(name + "=" + value);
    // These point into the strings of argv and envp, so neither vector may change from here until
    // execve. Both arrays need the closing null pointer.
    std::vector<char*> argPointers, envPointers;
    for (std::string& arg : argv) argPointers.push_back(arg.data());
    argPointers.push_back(nullptr);
    for (std::string& entry : envp) envPointers.push_back(entry.data());
    envPointers.push_back(nullptr);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open(m_outPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const int err = open(m_errPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    m_pid = fork();
    if (m_pid == 0) {
        // The copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 survive execve while
        // the originals close.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(program.c_str(), argPointers.data(), envPointers.data());
        // Reached only when execve failed. _exit leaves the parent's exit handlers and buffered
        // output, copied by fork, alone; Wait reports status 127.
        _exit(127);
    }
    close(in);
    close(out);
    close(err);
    // Checked after the closes, so a failed fork leaks no descriptors.
    if (m_pid < 0) throw std::runtime_error("fork failed");
}

Tool::~Tool() {
    // Still positive only if no Wait has collected the child; killing and then waiting leaves no
    // zombie behind.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    unlink(m_outPath.c_str());
    unlink(m_errPath.c_str());
}

void Tool::Signal(int number) {
    if (m_pid > 0) kill(m_pid, number);
}

// Call it after Signal: a signal counts as taken once it is no longer pending, so before sending
// the answer is true at once. False means the time ran out or the process is gone.
bool Tool::SignalTaken(int number, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Signal n is bit n - 1 of the mask: 15 gives 0x4000.
    const unsigned long long bit = 1ULL << (number - 1);
    while (std::chrono::steady_clock::now() < deadline) {
        // Pending signals, of the thread and of the process, as hex masks.
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        bool pending = false, read = false;
        while (std::getline(status, line)) {
            if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
            read = true;
            // The label with its colon is 7 characters long, and stoull skips the tab after it.
            if (std::stoull(line.substr(7), nullptr, 16) & bit) pending = true;
        }
        if (!read) return false;  // the process is gone
        if (!pending) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Polls for the end of the child every 5 ms. On a timeout the child keeps running and m_pid stays,
// so Wait can be called again.
std::optional<ToolResult> Tool::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) break;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The number may now be reused by another process; -1 keeps Signal and the destructor from
    // killing that one.
    m_pid = -1;
    ToolResult result;
    // A death by signal is reported as shells do: SIGKILL, 9, becomes 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadAll(m_outPath);
    result.err = ReadAll(m_errPath);
    return result;
}

// Shows what the child has written so far; text still in the child's own buffers is not there yet.
std::string Tool::OutSoFar() const { return ReadAll(m_outPath); }

ToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
    Tool tool(program, args, env);
    std::optional<ToolResult> result = tool.Wait();
    // Leaving by the exception destroys tool, which kills the child and removes its output files.
    if (!result) throw std::runtime_error(program + " did not end within a minute");
    return *result;
}

}  // namespace testsupport
