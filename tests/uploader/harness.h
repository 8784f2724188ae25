// Test harness for vtxload: temporary directories, child processes, and a vtx9sim
// receiver simulator owned by the test on its own loopback address.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "temp_files.h"

namespace vtxtest {

namespace fs = std::filesystem;

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The modification time the tests give their files: 14.12.2015 21:05:07 UTC.
constexpr long long kFileTime = 1450127107;

// Deterministic bytes of any value, for test files.
std::string TestBytes(std::size_t size, unsigned seed);
// Sets the modification (and access) time of `path`, in seconds since the epoch.
void SetMtime(const fs::path& path, long long seconds);
// MD5 of `content` as 16 raw bytes.
std::string Md5(const std::string& content);

struct ProcessOptions {
    fs::path workDir;              // the child's current directory
    std::vector<std::string> env;  // NAME=value entries added to the environment
    bool stdinPipe = false;        // keep standard input open on a pipe (else /dev/null)
    bool mergeStderr = false;      // standard error into the standard output file
    // Largest file the child may write (RLIMIT_FSIZE), -1 for no limit. SIGXFSZ is ignored,
    // so a write beyond it falls short or fails as on a full disk. Standard output and
    // error are files too: they are cut at the same size.
    long long fileSizeLimit = -1;
    // Standard output is a pipe that nobody reads: its reading end is closed before the
    // child starts, as when `| head -1` has ended.
    bool stdoutClosed = false;
};

// A child process with standard output and error captured in files.
class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& args,
            const ProcessOptions& options);
    ~Process();  // kills and reaps a child that is still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Waits for the end, at most `limit`; true when it ended (status() is then valid).
    bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
    bool Running();
    void WriteStdin(const std::string& text);
    void Terminate();  // SIGTERM and reap
    void Signal(int number);
    int status() const { return m_status; }
    bool ExitedWith(int code) const;
    std::string Stdout() const { return ReadFile(m_stdoutPath); }
    std::string Stderr() const { return ReadFile(m_stderrPath); }
    std::chrono::milliseconds elapsed() const { return m_elapsed; }

private:
    TempDir m_outputDir;
    fs::path m_stdoutPath;
    fs::path m_stderrPath;
    pid_t m_pid = -1;
    int m_stdinFd = -1;
    int m_status = -1;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::milliseconds m_elapsed{0};
};

// One message the simulator received, grouped by connection.
using Messages = std::vector<std::string>;

// vtx9sim on a loopback address of its own (port 8000), storing into a temp directory.
class Simulator {
public:
    // Picks a free loopback address unless `address` is given.
    explicit Simulator(const std::vector<std::string>& extraArgs = {},
                       const std::string& address = "");
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    const std::string& address() const { return m_address; }
    fs::path storage() const { return m_dir.path() / "storage"; }
    // What the simulator received: one entry per connection, one string per message.
    std::vector<Messages> Received() const;
    Process& process() { return *m_process; }

private:
    TempDir m_dir;
    std::string m_address;
    std::unique_ptr<Process> m_process;
};

// Path of a built program (vtxload or vtx9sim).
std::string VtxloadPath();
std::string SimulatorPath();

// Runs vtxload in `workDir` to its end; standard input is /dev/null.
struct RunResult {
    int status = -1;
    bool exited0 = false;
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};
RunResult RunVtxload(const fs::path& workDir, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});

// `text` with every " Bitrate %d b/s  %d sek" removed (they depend on the wall clock).
std::string WithoutBitrate(const std::string& text);
// True when `text` has the shape of a log timestamp: "dd-mm-yyyy hh:mm:ss ".
bool IsLogStamp(const std::string& text);

}  // namespace vtxtest
