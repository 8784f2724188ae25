// vtxload's message log: console output plus a timestamped copy appended to "log.txt".
#include "log_message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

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

// Why "log.txt" is not used, after opening it failed with `error` or gave `status`.
std::string WhyNotUsed(int error, const struct stat* status) {
    struct stat seen {};
    if (status == nullptr && ::lstat(kLogFileName, &seen) == 0) status = &seen;
    if (status != nullptr && S_ISLNK(status->st_mode)) return "is a symbolic link";
    if (status != nullptr && !S_ISREG(status->st_mode)) return "is not a regular file";
    if (status != nullptr && error == 0) return "belongs to another user";
    return std::string("cannot be opened: ") + std::strerror(error);
}

// Says once per run, on the console, that entries no longer reach "log.txt" and why.
void SayLogOff(const std::string& why) {
    static bool said = false;
    if (said) return;
    said = true;
    std::printf("Log off: %s %s.\n", kLogFileName, why.c_str());
}

// Opens "log.txt" for appending: never through a symbolic link, only a regular file of
// this user (a file another user planted could be theirs to read or a link's target),
// created 0600. Opened without waiting, so that a FIFO cannot hold up the run.
int OpenLog() {
    int fd = ::open(kLogFileName,
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0600);
    if (fd < 0) {
        SayLogOff(WhyNotUsed(errno, nullptr));
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        SayLogOff(WhyNotUsed(0, &status));
        ::close(fd);
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Appends `entry` to "log.txt" with one write on an O_APPEND descriptor, so that entries
// of this and other processes never interleave.
void AppendEntry(const std::string& entry) {
    Descriptor log(OpenLog());
    if (log.get() < 0) return;
    ssize_t written;
    do {
        written = ::write(log.get(), entry.data(), entry.size());
    } while (written < 0 && errno == EINTR);
    if (written <= 0 || static_cast<std::size_t>(written) == entry.size()) return;
    // A full disk took only part of the entry. Cut it off again, unless another process has
    // appended since, so that the next entry does not continue its line.
    struct stat status {};
    off_t end = ::lseek(log.get(), 0, SEEK_CUR);
    if (end >= written && ::fstat(log.get(), &status) == 0 && status.st_size == end) {
        if (::ftruncate(log.get(), end - written) != 0) return;
    }
}

// The length of the longest start of `text` that does not end inside a UTF-8 character,
// so that a cut never leaves the lead bytes of one (which 8-bit terminals may take for
// controls).
std::size_t WholeCharacters(const char* text, std::size_t length) {
    std::size_t at = length;
    int continuations = 0;
    while (at > 0 && continuations < 3 &&
           (static_cast<unsigned char>(text[at - 1]) & 0xc0) == 0x80) {
        --at;
        ++continuations;
    }
    if (at == 0) return length;
    const auto lead = static_cast<unsigned char>(text[at - 1]);
    const int needed = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : 0;
    return needed > continuations ? at - 1 : length;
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
    int full = std::vsnprintf(message, sizeof message, format, fileArgs);
    va_end(fileArgs);
    std::size_t kept = std::strlen(message);
    if (full > static_cast<int>(kept)) kept = WholeCharacters(message, kept);

    std::string entry = std::string(stamp) + std::string(message, kept);
    // A message cut at the buffer's end has lost its own line feed; every entry ends one line.
    if (entry.back() != '\n') entry += '\n';
    AppendEntry(entry);
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHex(std::string& shown, const char* prefix, std::uint32_t value, int digits) {
    shown += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        shown += kHexDigits[(value >> shift) & 0xf];
}

// The code point of the well-formed UTF-8 sequence at `at`, and its length in `length`;
// 0 for a byte that starts none (a stray or invalid byte is taken on its own).
int Utf8Length(const std::string& text, std::size_t at, std::uint32_t& codePoint) {
    const auto lead = static_cast<unsigned char>(text[at]);
    int length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
    if (lead >= 0xf5 || length == 0 || at + static_cast<std::size_t>(length) > text.size())
        return 0;
    codePoint = lead & (0x7fu >> length);
    for (int i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + static_cast<std::size_t>(i)]);
        if ((next & 0xc0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (next & 0x3f);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool wellFormed = codePoint >= least[length] && codePoint <= 0x10ffff &&
                            (codePoint < 0xd800 || codePoint > 0xdfff);
    return wellFormed ? length : 0;
}

// C1 controls and the Unicode line and paragraph separators, which break lines or drive
// terminals like the C0 controls.
bool IsControlCodePoint(std::uint32_t codePoint) {
    return (codePoint >= 0x80 && codePoint <= 0x9f) || codePoint == 0x2028 || codePoint == 0x2029;
}

// Appends one byte that is no part of a UTF-8 character as shown, controls escaped.
void AppendByte(std::string& shown, char c) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
        case '\n':
            shown += "\\n";
            return;
        case '\r':
            shown += "\\r";
            return;
        case '\t':
            shown += "\\t";
            return;
        default:
            break;
    }
    // C0 controls, DEL, and the bytes 0x80-0x9f, which an 8-bit terminal takes for C1
    // controls when they are not part of a UTF-8 character.
    if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && byte <= 0x9f)) {
        AppendHex(shown, "\\x", byte, 2);
    } else {
        shown += c;
    }
}

}  // namespace

std::string Printable(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t codePoint = 0;
        const int length = Utf8Length(text, at, codePoint);
        if (length == 0) {
            AppendByte(shown, text[at++]);
            continue;
        }
        if (IsControlCodePoint(codePoint)) {
            AppendHex(shown, "\\u", codePoint, 4);
        } else {
            shown.append(text, at, static_cast<std::size_t>(length));
        }
        at += static_cast<std::size_t>(length);
    }
    return shown;
}
