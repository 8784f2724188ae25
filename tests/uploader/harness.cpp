// Test harness for vtxload: temporary directories, child processes, and a vtx9sim
// receiver simulator owned by the test on its own loopback address.
#include "harness.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Runs programs as child processes whose output goes to files, and builds on that a receiver
// simulator and one-shot runs of vtxload. Process forks the child in its constructor; Wait polls
// for the end and stores the wait status in m_status, where -1 means "not reaped yet". Running,
// Terminate and the destructor rely on Wait for this, and the signal calls check m_status first.
// Simulator starts one Process after another until one reports that it listens, and later reads
// its log back as messages. The other functions make repeatable test data or prepare program
// output for comparison.
extern char** environ;

namespace vtxtest {

std::string TestBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every run. The
        // top 8 bits are taken because the low bits of such a generator repeat after short
        // periods. Seed 0 starts from state 1 and gives 0x3C as its first byte.
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

void SetMtime(const fs::path& path, long long seconds) {
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw std::runtime_error("cannot set the time of " + path.string());
    }
}

std::string Md5(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const ProcessOptions& options)
    : m_stdoutPath(m_outputDir.path() / "stdout"), m_stderrPath(m_outputDir.path() / "stderr") {
    // Everything the child needs is prepared before fork.
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // The pointers are taken only once argStrings is complete: a later insertion could reallocate
    // it and leave them dangling. envStrings and envp below follow the same order.
    std::vector<char*> argv;
    for (auto& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** entry = environ; *entry != nullptr; ++entry) envStrings.emplace_back(*entry);
    for (const auto& extra : options.env) {
        // The name keeps its '=', so that "PATH=" does not also match "PATHS=". As matching
        // entries are erased before the new one is added, the last of several entries for one name
        // wins.
        std::string name = extra.substr(0, extra.find('=') + 1);
        for (auto it = envStrings.begin(); it != envStrings.end();) {
            it = it->compare(0, name.size(), name) == 0 ? envStrings.erase(it) : it + 1;
        }
        envStrings.push_back(extra);
    }
    std::vector<char*> envp;
    for (auto& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string workDir = options.workDir.empty() ? "." : options.workDir.string();
    std::string outPath = m_stdoutPath.string();
    std::string errPath = m_stderrPath.string();

    int stdinPipe[2] = {-1, -1};
    // Close-on-exec leaves the child only the copies made by dup2. If it kept the writing end of
    // its own standard input, it would never see end of file there.
    if (options.stdinPipe && ::pipe2(stdinPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    int stdoutPipe[2] = {-1, -1};
    if (options.stdoutClosed) {
        if (::pipe2(stdoutPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        ::close(stdoutPipe[0]);
    }
    m_start = std::chrono::steady_clock::now();
    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        int in = options.stdinPipe ? stdinPipe[0] : ::open("/dev/null", O_RDONLY);
        int out = options.stdoutClosed
                      ? stdoutPipe[1]
                      : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // When merged, both descriptors share one open file and its offset, so the two streams
        // follow each other instead of overwriting one another.
        int err =
            options.mergeStderr ? out : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The directory changes before execve, so a relative program path is resolved against
        // workDir. Status 126 means that this preparation failed, 127 that execve did; _exit keeps
        // the child from flushing stdio buffers copied from the test.
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0 || ::chdir(workDir.c_str()) != 0) {
            ::_exit(126);
        }
        if (options.fileSizeLimit >= 0) {
            const auto limit = static_cast<rlim_t>(options.fileSizeLimit);
            const rlimit fileSize{limit, limit};
            ::signal(SIGXFSZ, SIG_IGN);  // stays ignored across execve
            if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0) ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (options.stdinPipe) {
        ::close(stdinPipe[0]);
        m_stdinFd = stdinPipe[1];
    }
    // The parent's copy of the writing end is of no further use; the child holds its own.
    if (options.stdoutClosed) ::close(stdoutPipe[1]);
}

Process::~Process() {
    // Closing the pipe first gives a child that reads to end of file the chance to end by itself.
    // The output directory is a member, so it is removed only after this body.
    if (m_stdinFd >= 0) ::close(m_stdinFd);
    if (m_pid > 0 && m_status == -1) Terminate();
}

bool Process::Wait(std::chrono::milliseconds limit) {
    if (m_status != -1) return true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_status = status;
            // Measured when the end is noticed, not when it happens: a child that ended long
            // before the call to Wait shows the longer time.
            m_elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - m_start);
            return true;
        }
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A zero limit polls once. If the child has ended, this also reaps it and makes status() valid.
bool Process::Running() { return !Wait(std::chrono::milliseconds(0)); }

void Process::WriteStdin(const std::string& text) {
    if (m_stdinFd >= 0 && ::write(m_stdinFd, text.data(), text.size()) < 0) {
        throw std::runtime_error("write to child failed");
    }
}

void Process::Terminate() {
    if (m_status != -1) return;
    ::kill(m_pid, SIGTERM);
    if (!Wait(std::chrono::seconds(10))) {
        ::kill(m_pid, SIGKILL);
        Wait(std::chrono::seconds(10));
    }
}

void Process::Signal(int number) {
    // Once reaped, the process number may belong to another process, so nothing is sent then.
    if (m_status == -1) ::kill(m_pid, number);
}

bool Process::ExitedWith(int code) const {
    return m_status != -1 && WIFEXITED(m_status) && WEXITSTATUS(m_status) == code;
}

std::string VtxloadPath() { return VTXLOAD_PATH; }
std::string SimulatorPath() { return VTX9SIM_PATH; }

namespace {

// Candidate addresses 127.0.X.Y with X from 10 on, spread by process id so that tests
// running side by side rarely try the same one first.
std::string NextAddress() {
    static unsigned next = static_cast<unsigned>(::getpid()) * 37u;
    // Process id 1000 starts at n = 37000, which gives 127.0.158.2. X stays within 10 to 209 and Y
    // within 2 to 251, apart from the 127.0.3.Y addresses of FullListener.
    unsigned n = next++ % (200u * 250u);
    return "127.0." + std::to_string(10 + n / 250) + "." + std::to_string(2 + n % 250);
}

}  // namespace

Simulator::Simulator(const std::vector<std::string>& extraArgs, const std::string& address) {
    fs::create_directory(storage());
    for (int attempt = 0; attempt < 50; ++attempt) {
        m_address = address.empty() ? NextAddress() : address;
        std::vector<std::string> args{"--address", m_address,
                                      "--storage", storage().string(),
                                      "--log",     (m_dir.path() / "received.log").string()};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        m_process = std::make_unique<Process>(SimulatorPath(), args, ProcessOptions{});
        // Ready once it says so; an early exit means the address was taken.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (m_process->Stdout().find("listening on") != std::string::npos) return;
            if (!m_process->Running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A given address gets a single attempt; otherwise the next candidate is tried, up to 50
        // in all.
        if (!address.empty()) break;
    }
    throw std::runtime_error("vtx9sim did not start: " + m_process->Stderr());
}

Simulator::~Simulator() {
    if (m_process) m_process->Terminate();
}

std::vector<Messages> Simulator::Received() const {
    std::vector<Messages> connections;
    std::istringstream log(ReadFile(m_dir.path() / "received.log"));
    std::string line;
    while (std::getline(log, line)) {
        if (line == "accept") {
            connections.emplace_back();
        } else if (line.rfind("recv ", 0) == 0 && !connections.empty()) {
            std::string bytes;
            // Bytes are pairs of hex digits after the 5 characters of "recv ": "recv 4869" becomes
            // "Hi".
            for (std::size_t i = 5; i + 1 < line.size(); i += 2) {
                bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
            }
            connections.back().push_back(bytes);
        }
    }
    return connections;
}

RunResult RunVtxload(const fs::path& workDir, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
    Process process(VtxloadPath(), args, ProcessOptions{workDir, env, false});
    RunResult result;
    if (!process.Wait(std::chrono::seconds(120))) {
        // The exception destroys process, which terminates the child.
        throw std::runtime_error("vtxload did not end");
    }
    result.status = process.status();
    result.exited0 = process.ExitedWith(0);
    result.out = process.Stdout();
    result.err = process.Stderr();
    result.elapsed = process.elapsed();
    return result;
}

std::string WithoutBitrate(const std::string& text) {
    static const std::string kHead = " Bitrate ";
    // Length of "<digits><tail>" at `at`, or 0 when it is not there.
    auto digitsThen = [&text](std::size_t at, const std::string& tail) -> std::size_t {
        std::size_t end = at;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end == at || text.compare(end, tail.size(), tail) != 0) return 0;
        return end - at + tail.size();
    };
    std::string result;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.compare(at, kHead.size(), kHead) == 0) {
            std::size_t rate = digitsThen(at + kHead.size(), " b/s  ");
            // For " Bitrate 5120 b/s  3 sek" the head has 9 characters, rate is 10 and sek is 5,
            // so 24 are skipped. If either part is missing, the text is copied unchanged.
            std::size_t sek = rate ? digitsThen(at + kHead.size() + rate, " sek") : 0;
            if (sek) {
                at += kHead.size() + rate + sek;
                continue;
            }
        }
        result += text[at++];
    }
    return result;
}

bool IsLogStamp(const std::string& text) {
    static const std::string kShape = "00-00-0000 00:00:00 ";
    if (text.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        // A '0' in the shape stands for any digit, other characters for themselves. Ranges are not
        // checked: "99-99-9999 99:99:99 " passes.
        if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return false;
    }
    return true;
}

}  // namespace vtxtest
