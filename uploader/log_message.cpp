// vtxload's message log: console output plus a timestamped copy appended to "log.txt".
#include "log_message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

constexpr const char kLogFileName[] = "log.txt";
constexpr std::size_t kStampSize = 80;
constexpr std::size_t kMessageSize = 100;  // at most 99 characters reach the file

// Owns a descriptor; closes it once.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Appends `entry` to "log.txt" with one write on an O_APPEND descriptor, so that entries
// of this and other processes never interleave.
void AppendEntry(const std::string& entry) {
    // Opened without waiting: a "log.txt" that is a FIFO nobody reads loses the entry
    // instead of holding up the run.
    Descriptor log(::open(kLogFileName,
                          O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (log.get() < 0) return;
    int flags = ::fcntl(log.get(), F_GETFL);
    if (flags >= 0) ::fcntl(log.get(), F_SETFL, flags & ~O_NONBLOCK);
    ssize_t written;
    do {
        written = ::write(log.get(), entry.data(), entry.size());
    } while (written < 0 && errno == EINTR);
    if (written <= 0 || static_cast<std::size_t>(written) == entry.size()) return;
    // A full disk took only part of the entry. Cut it off again, unless another process has
    // appended since, so that the next entry does not continue its line.
    struct stat status {};
    off_t end = ::lseek(log.get(), 0, SEEK_CUR);
    if (end >= written && ::fstat(log.get(), &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_size == end) {
        if (::ftruncate(log.get(), end - written) != 0) return;
    }
}

}  // namespace

void LogMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list fileArgs;
    va_copy(fileArgs, args);
    std::vprintf(format, args);
    va_end(args);

    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[kStampSize] = {};
    std::strftime(stamp, sizeof stamp, "%d-%m-%Y %I:%M:%S ", &local);

    char message[kMessageSize] = {};
    std::vsnprintf(message, sizeof message, format, fileArgs);
    va_end(fileArgs);

    std::string entry = std::string(stamp) + message;
    // A message cut at the buffer's end has lost its own line feed; every entry ends one line.
    if (entry.back() != '\n') entry += '\n';
    AppendEntry(entry);
}

std::string Printable(const std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            shown += c;
            continue;
        }
        switch (c) {
            case '\n':
                shown += "\\n";
                break;
            case '\r':
                shown += "\\r";
                break;
            case '\t':
                shown += "\\t";
                break;
            default:
                shown += "\\x";
                shown += kDigits[byte >> 4];
                shown += kDigits[byte & 0xf];
        }
    }
    return shown;
}
