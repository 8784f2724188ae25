// vtx9sim: a VTX-9 receiver simulator for vtxload. Serves one TCP connection at a time,
// plays the receiver's side of the upload exchange, stores received files and can be
// told to misbehave (silence, early close, one-byte, sized, slow, split or long replies).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char kCloseFile[] = "close file";
// Large enough to take at once whatever a host that runs ahead of long replies has sent.
constexpr std::size_t kReadSize = 1024 * 1024;
constexpr std::int32_t kNeverSeen = -1;
constexpr long kNameMessage = 4;  // greeting, time and daylight-saving word come before it
// Lengths of the greeting, the time and the daylight-saving word.
constexpr std::size_t kKnownLengths[kNameMessage - 1] = {6, 4, 4};

const char kUsage[] =
    "usage: vtx9sim --storage DIR [options]\n"
    "  --address A        listen address (default 127.0.0.1)\n"
    "  --port P           listen port (default 8000)\n"
    "  --log FILE         append one line per event: \"accept\", \"recv <hex bytes>\"\n"
    "  --fixed-time T     answer T after every file name instead of the stored time\n"
    "  --silent-after N   answer the first N messages of a connection, then never again\n"
    "  --close-after N    answer the first N messages of a connection, then close it\n"
    "  --one-byte         every reply is a single byte (the low byte of a time)\n"
    "  --slow MS          wait MS milliseconds before each reply\n"
    "  --long-reply N     from the file name on, every reply is N bytes (zeros after it)\n"
    "  --reply-size N     every reply, the greeting's included, is N bytes (1-512): cut, or\n"
    "                     zeros after it\n"
    "  --hold-open MS     after the host closed its side, keep sending zeros for MS milliseconds\n"
    "  --split-reply N    send the reply to message N in two parts: its first byte, then the rest\n"
    "  --split-gap MS     milliseconds between the two parts of a split reply, or between a\n"
    "                     repeated reply and its copy (default 50)\n"
    "  --repeat-reply N   send the reply to message N a second time, --split-gap MS later\n"
    "  --stall-reply N    wait before the reply to message N (after reading it)\n"
    "  --stall MS         how long --stall-reply waits (default 10500)\n"
    "  --quiet            print only the \"listening\" line\n"
    "  -h, --help         show this text\n";

struct Options {
    std::string address = "127.0.0.1";
    int port = 8000;
    std::string storage;
    std::string logPath;
    bool fixedTime = false;
    std::int32_t time = 0;
    long silentAfter = -1;
    long closeAfter = -1;
    bool oneByte = false;
    long slowMs = 0;
    long longReply = 0;
    long replySize = 0;
    long holdOpenMs = 0;
    long splitReply = -1;
    long splitGapMs = 50;
    long repeatReply = -1;
    long stallReply = -1;
    long stallMs = 10500;
    bool quiet = false;
};

// Owns a descriptor; closes it once.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

bool ParseLong(const char* text, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

enum class Parse { Run, Help, Error };

// Fills `options` from the command line. On an error `error` names the option at fault.
Parse ParseOptions(int argc, char* argv[], Options& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") return Parse::Help;
        if (arg == "--quiet") {
            options.quiet = true;
            continue;
        }
        if (arg == "--one-byte") {
            options.oneByte = true;
            continue;
        }
        const bool text = arg == "--address" || arg == "--storage" || arg == "--log";
        const bool numeric = arg == "--port" || arg == "--fixed-time" || arg == "--silent-after" ||
                             arg == "--close-after" || arg == "--slow" || arg == "--long-reply" ||
                             arg == "--reply-size" || arg == "--hold-open" ||
                             arg == "--split-reply" || arg == "--split-gap" ||
                             arg == "--repeat-reply" || arg == "--stall-reply" || arg == "--stall";
        if (!text && !numeric) {
            error = "unknown option " + arg;
            return Parse::Error;
        }
        if (i + 1 >= argc) {
            error = arg + " needs a value";
            return Parse::Error;
        }
        const char* value = argv[++i];
        if (arg == "--address") {
            options.address = value;
            continue;
        }
        if (arg == "--storage") {
            options.storage = value;
            continue;
        }
        if (arg == "--log") {
            options.logPath = value;
            continue;
        }
        long number = 0;
        bool valid = ParseLong(value, number);
        if (valid && arg == "--port" && number > 0 && number < 65536) {
            options.port = static_cast<int>(number);
        } else if (valid && arg == "--fixed-time" && number >= INT32_MIN && number <= INT32_MAX) {
            options.fixedTime = true;
            options.time = static_cast<std::int32_t>(number);
        } else if (valid && arg == "--silent-after" && number >= 0) {
            options.silentAfter = number;
        } else if (valid && arg == "--close-after" && number >= 0) {
            options.closeAfter = number;
        } else if (valid && arg == "--slow" && number >= 0) {
            options.slowMs = number;
        } else if (valid && arg == "--long-reply" && number >= 4 && number <= 100000000) {
            options.longReply = number;
        } else if (valid && arg == "--reply-size" && number >= 1 && number <= 512) {
            options.replySize = number;
        } else if (valid && arg == "--hold-open" && number >= 0) {
            options.holdOpenMs = number;
        } else if (valid && arg == "--split-reply" && number >= 1) {
            options.splitReply = number;
        } else if (valid && arg == "--split-gap" && number >= 0) {
            options.splitGapMs = number;
        } else if (valid && arg == "--repeat-reply" && number >= 1) {
            options.repeatReply = number;
        } else if (valid && arg == "--stall-reply" && number >= 1) {
            options.stallReply = number;
        } else if (valid && arg == "--stall" && number >= 0) {
            options.stallMs = number;
        } else {
            error = "bad value for " + arg + ": " + value;
            return Parse::Error;
        }
    }
    if (options.storage.empty()) {
        error = "--storage is required";
        return Parse::Error;
    }
    return Parse::Run;
}

std::string Hex(const unsigned char* data, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0xf];
    }
    return text;
}

std::int32_t GetInt32(const unsigned char* in) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    return static_cast<std::int32_t>(bits);
}

std::string Utc(std::int64_t when) {
    std::time_t t = static_cast<std::time_t>(when);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

// Set by SIGINT or SIGTERM. The two signals are blocked except while the simulator waits
// (WaitFor), so a wait cannot miss one that came just before it.
volatile std::sig_atomic_t g_stop = 0;
sigset_t g_waitMask;  // the signal mask during waits: the stop signals let through

void OnStopSignal(int) { g_stop = 1; }

void InstallStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stopSignals, &g_waitMask);
}

// Waits for `events` on `fd` (no descriptor when fd < 0), at most `timeoutMs` (-1: no
// limit). False once a stop signal has come; true otherwise, ready or not.
bool WaitFor(int fd, short events, long timeoutMs) {
    pollfd pfd{fd, events, 0};
    const timespec limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000000};
    while (g_stop == 0) {
        int rc = ::ppoll(&pfd, fd < 0 ? 0 : 1, timeoutMs < 0 ? nullptr : &limit, &g_waitMask);
        if (rc >= 0 || errno != EINTR) return g_stop == 0;
    }
    return false;
}

// Sleeps `ms` milliseconds; false when a stop signal cut the sleep short.
bool Pause(long ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return g_stop == 0;
        if (!WaitFor(-1, 0, static_cast<long>(left.count()))) return false;
    }
}

bool SendAll(int fd, const unsigned char* data, std::size_t length) {
    while (length > 0) {
        if (!WaitFor(fd, POLLOUT, -1)) return false;
        ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

// A name the receiver can store: one plain path component.
bool IsStorableName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

class Receiver {
public:
    explicit Receiver(const Options& options) : m_options(options) {
        if (!options.logPath.empty()) m_log.reset(std::fopen(options.logPath.c_str(), "a"));
    }

    // Runs the exchange of one connection until the peer closes or the script says stop.
    void Serve(int fd, const std::string& peer) {
        Log("accept");
        Say("connection from %s\n", peer.c_str());
        Session session;
        long answered = 0;
        std::vector<unsigned char> buffer(kReadSize);
        for (;;) {
            if (m_options.closeAfter >= 0 && answered >= m_options.closeAfter) {
                Say("closing the connection after %ld replies, as told\n", answered);
                break;
            }
            if (!WaitFor(fd, POLLIN, -1)) {
                Say("stopped by a signal\n");
                break;
            }
            ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                Say("connection closed by the host\n");
                if (got == 0 && m_options.holdOpenMs > 0) HoldOpen(fd);
                break;
            }
            // The greeting, the time and the daylight-saving word have known lengths: a
            // read that holds more than the next of them is taken apart, as a receiver that
            // reads them by their lengths would.
            std::size_t at = 0;
            const auto length = static_cast<std::size_t>(got);
            bool goOn = true;
            while (goOn && at < length) {
                std::size_t take = length - at;
                if (session.messages < kNameMessage - 1) {
                    take = std::min(take, kKnownLengths[session.messages]);
                }
                goOn = Answer(fd, session, buffer.data() + at, take, answered);
                at += take;
            }
            if (!goOn) break;
        }
        if (!session.partPath.empty()) {
            session.part.reset();
            std::remove(session.partPath.c_str());
            Say("incomplete file %s discarded\n", session.name.c_str());
        }
    }

private:
    // Sends a reply whole, or split (--split-reply) into its first byte and, after the gap,
    // the rest, as two TCP segments.
    bool SendReply(int fd, const std::string& reply, bool split) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(reply.data());
        if (!split || reply.size() < 2) return SendAll(fd, bytes, reply.size());
        if (!SendAll(fd, bytes, 1)) return false;
        if (!Pause(m_options.splitGapMs)) return false;
        return SendAll(fd, bytes + 1, reply.size() - 1);
    }

    // Sends `reply` once more after --split-gap, as a receiver that answers twice.
    bool RepeatReply(int fd, const std::string& reply) {
        Say("repeating the reply after %ld ms, as told\n", m_options.splitGapMs);
        if (!Pause(m_options.splitGapMs)) return false;
        return SendAll(fd, reinterpret_cast<const unsigned char*>(reply.data()), reply.size());
    }

    // Keeps the connection open for --hold-open, sending zeros as fast as the host takes
    // them, until the time is up or the host has gone.
    void HoldOpen(int fd) {
        auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.holdOpenMs);
        const std::vector<char> zeros(64 * 1024, '\0');
        while (std::chrono::steady_clock::now() < end) {
            ssize_t sent = ::send(fd, zeros.data(), zeros.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0 || errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return;
            if (!Pause(1)) return;
        }
    }

    struct Session {
        long messages = 0;
        std::int32_t hostTime = 0;
        std::string name;
        std::string partPath;  // set while a part file exists
        std::unique_ptr<std::FILE, FileCloser> part;
        long long bytes = 0;
        long chunks = 0;
        std::string failure;  // why the file cannot be kept; the connection then ends
        std::string pending;  // stream bytes held back until it is clear they are file data
    };

    // Takes one message and answers it as told; false when the connection must end.
    bool Answer(int fd, Session& session, const unsigned char* data, std::size_t length,
                long& answered) {
        Log("recv " + Hex(data, length));
        ++session.messages;
        std::string reply = Handle(session, data, length);
        if (!session.failure.empty()) {
            // A receiver that cannot keep the file does not confirm it.
            Say("%s; closing the connection\n", session.failure.c_str());
            return false;
        }
        if (m_options.silentAfter >= 0 && session.messages > m_options.silentAfter) {
            return true;  // stays silent, but keeps reading until the host gives up
        }
        if (m_options.slowMs > 0 && !Pause(m_options.slowMs)) return false;
        if (session.messages == m_options.stallReply) {
            Say("stalling %ld ms before the reply, as told\n", m_options.stallMs);
            if (!Pause(m_options.stallMs)) return false;
        }
        if (m_options.oneByte) reply.resize(1);
        if (m_options.replySize > 0) {
            reply.resize(static_cast<std::size_t>(m_options.replySize), '\0');
        }
        if (m_options.longReply > 0 && session.messages >= kNameMessage) {
            reply.resize(static_cast<std::size_t>(m_options.longReply), '\0');
        }
        if (!SendReply(fd, reply, session.messages == m_options.splitReply) ||
            (session.messages == m_options.repeatReply && !RepeatReply(fd, reply))) {
            if (g_stop == 0) Say("reply failed: %s\n", std::strerror(errno));
            return false;
        }
        ++answered;
        return true;
    }

    // Takes one message and returns the reply to it.
    std::string Handle(Session& s, const unsigned char* data, std::size_t length) {
        std::string text(reinterpret_cast<const char*>(data), length);
        switch (s.messages) {
            case 1:
                Say("greeting \"%s\"\n", text.c_str());
                return "OK";
            case 2:
                s.hostTime = length >= 4 ? GetInt32(data) : 0;
                Say("host time %d (%s)\n", s.hostTime, Utc(s.hostTime).c_str());
                return "OK";
            case 3:
                Say("daylight saving word %d\n", length >= 4 ? GetInt32(data) : 0);
                return "OK";
            case kNameMessage:
                return HandleName(s, text);
            default:
                break;
        }
        if (m_options.longReply > 0) return HandleStream(s, data, length);
        if (text == kCloseFile) return HandleClose(s);
        s.bytes += static_cast<long long>(length);
        ++s.chunks;
        if (!OpenPart(s)) return "";
        if (std::fwrite(data, 1, length, s.part.get()) != length) {
            Fail(s, "cannot write " + s.partPath);
        }
        return "OK";
    }

    // With replies longer than the host reads at once, the host no longer waits for a
    // reply of its own and its messages run together: after the name comes a stream of
    // file bytes that ends with "close file". The last bytes are held back until it is
    // clear that they are not the start of "close file".
    std::string HandleStream(Session& s, const unsigned char* data, std::size_t length) {
        const std::string marker = kCloseFile;
        s.pending.append(reinterpret_cast<const char*>(data), length);
        const bool end =
            s.pending.size() >= marker.size() &&
            s.pending.compare(s.pending.size() - marker.size(), marker.size(), marker) == 0;
        const std::size_t keep =
            end ? marker.size() : std::min(s.pending.size(), marker.size() - 1);
        const std::size_t take = s.pending.size() - keep;
        ++s.chunks;
        if (take > 0) {
            if (!OpenPart(s)) return "";
            if (std::fwrite(s.pending.data(), 1, take, s.part.get()) != take) {
                Fail(s, "cannot write " + s.partPath);
                return "";
            }
            s.bytes += static_cast<long long>(take);
            s.pending.erase(0, take);
        }
        if (!end) return "OK";
        s.pending.clear();
        return HandleClose(s);
    }

    std::string HandleName(Session& s, const std::string& name) {
        s.name = name;
        std::int32_t time = kNeverSeen;
        std::string path = m_options.storage + "/" + name;
        struct stat status {};
        if (IsStorableName(name) && ::stat(path.c_str(), &status) == 0) {
            time = static_cast<std::int32_t>(status.st_mtime);
        }
        if (m_options.fixedTime) time = m_options.time;
        Say("file name \"%s\", answered modification time %d\n", name.c_str(), time);
        std::string reply(4, '\0');
        for (int i = 0; i < 4; ++i) {
            reply[static_cast<std::size_t>(i)] =
                static_cast<char>(static_cast<std::uint32_t>(time) >> (8 * i));
        }
        return reply;
    }

    void Fail(Session& s, const std::string& what) {
        s.failure = what + ": " + std::strerror(errno);
    }

    // The file being received goes to a hidden part file with a short name of its own, so
    // that any name that fits the file system can be stored, until "close file".
    bool OpenPart(Session& s) {
        if (s.part) return true;
        if (!IsStorableName(s.name)) {
            errno = EINVAL;
            Fail(s, "cannot store a file named \"" + s.name + "\"");
            return false;
        }
        std::string path = m_options.storage + "/.vtx9sim-XXXXXX";
        int fd = ::mkstemp(&path[0]);
        if (fd < 0) {
            Fail(s, "cannot create a part file in " + m_options.storage);
            return false;
        }
        s.partPath = path;
        ::fchmod(fd, 0644);
        s.part.reset(::fdopen(fd, "wb"));
        if (!s.part) {
            ::close(fd);
            Fail(s, "cannot write " + path);
            return false;
        }
        return true;
    }

    // Keeps the received file under its name, dated with the time the host sent.
    std::string HandleClose(Session& s) {
        if (!OpenPart(s)) return "";
        std::string path = m_options.storage + "/" + s.name;
        if (std::fclose(s.part.release()) != 0) {
            Fail(s, "cannot write " + s.partPath);
            return "";
        }
        if (std::rename(s.partPath.c_str(), path.c_str()) != 0) {
            Fail(s, "cannot store " + path);
            return "";
        }
        s.partPath.clear();
        timespec times[2] = {{s.hostTime, 0}, {s.hostTime, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        Say("stored %s: %lld bytes in %ld chunks, modification time %d\n", s.name.c_str(), s.bytes,
            s.chunks, s.hostTime);
        return "OK";
    }

    void Log(const std::string& line) {
        if (!m_log) return;
        std::fprintf(m_log.get(), "%s\n", line.c_str());
        std::fflush(m_log.get());
    }

    void Say(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (m_options.quiet) return;
        va_list args;
        va_start(args, format);
        std::printf("vtx9sim: ");
        std::vprintf(format, args);
        va_end(args);
        std::fflush(stdout);
    }

    const Options& m_options;
    std::unique_ptr<std::FILE, FileCloser> m_log;
};

}  // namespace

int main(int argc, char* argv[]) {
    Options options;
    std::string error;
    switch (ParseOptions(argc, argv, options, error)) {
        case Parse::Help:
            std::fputs(kUsage, stdout);
            return 0;
        case Parse::Error:
            std::fprintf(stderr, "vtx9sim: %s\n%s", error.c_str(), kUsage);
            return 2;
        case Parse::Run:
            break;
    }
    struct stat storage {};
    if (::stat(options.storage.c_str(), &storage) != 0 || !S_ISDIR(storage.st_mode)) {
        std::fprintf(stderr, "vtx9sim: storage %s is not a directory\n", options.storage.c_str());
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    InstallStopSignals();

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options.port));
    if (::inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "vtx9sim: bad address %s\n", options.address.c_str());
        return 2;
    }
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Not blocking, so that a connection gone between the wait and accept costs no wait.
    if (listener.get() < 0 || ::fcntl(listener.get(), F_SETFL, O_NONBLOCK) != 0 ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(listener.get(), 4) < 0) {
        std::fprintf(stderr, "vtx9sim: cannot listen on %s:%d: %s\n", options.address.c_str(),
                     options.port, std::strerror(errno));
        return 1;
    }
    std::printf("vtx9sim: listening on %s:%d\n", options.address.c_str(), options.port);
    std::fflush(stdout);

    Receiver receiver(options);
    for (;;) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        // SIGINT and SIGTERM end the simulator normally, with status 0.
        if (!WaitFor(listener.get(), POLLIN, -1)) return 0;
        Fd connection(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                SOCK_CLOEXEC));
        if (connection.get() < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            std::fprintf(stderr, "vtx9sim: accept failed: %s\n", std::strerror(errno));
            return 1;
        }
        char peerText[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
        receiver.Serve(connection.get(),
                       std::string(peerText) + ":" + std::to_string(ntohs(peer.sin_port)));
    }
}
