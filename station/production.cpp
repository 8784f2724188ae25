// The guard, the serial numbers and the record of production runs.
#include "station/production.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "station/failure.h"
#include "station/numbers.h"
#include "station/outcome.h"
#include "station/text.h"

namespace station {
namespace {

// Both limits of a --require-info rule come from this size: an offset runs from 0 to 39, and
// offset plus length may reach 40 but not pass it.
constexpr unsigned kInfoSize = 40;

// Turns hex text into bytes in the order written, so "0x1E95" gives 1E 95. An odd digit count, or
// nothing after the prefix, is a usage failure; what names the option in the message.
std::vector<unsigned char> HexBytes(const std::string& text, const std::string& what) {
    std::string digits = text;
    if (digits.compare(0, 2, "0x") == 0 || digits.compare(0, 2, "0X") == 0) digits.erase(0, 2);
    if (digits.empty() || digits.size() % 2 != 0)
        throw Failure(EX_USAGE, what + ": '" + text + "' is not whole bytes of hex", "usage");
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
        // Both characters are tested before std::stoul, which would accept a sign or leading space
        // and throw its own exception type on other text. The casts matter because isxdigit is
        // undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
            !std::isxdigit(static_cast<unsigned char>(digits[i + 1])))
            throw Failure(EX_USAGE, what + ": '" + text + "' is not hex", "usage");
        bytes.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Reads errno, so it has to be called before any other call can change it.
std::string SystemError(const std::string& path, const std::string& what) {
    return path + ": " + what + " (" + std::strerror(errno) + ")";
}

}  // namespace

// Checks the texts without a device, so a bad rule fails before anything is sent. One bad text
// rejects the whole list.
std::vector<InfoRule> ParseInfoRules(const std::vector<std::string>& texts) {
    std::vector<InfoRule> rules;
    for (const std::string& text : texts) {
        const std::string what = "--require-info " + text;
        const size_t equals = text.find('=');
        if (equals == std::string::npos)
            throw Failure(EX_USAGE, what + ": give OFFSET=HEX", "usage");
        InfoRule rule;
        const std::string offset = text.substr(0, equals);
        if (!NumberProblem(offset, 0, kInfoSize - 1).empty())
            throw Failure(EX_USAGE,
                          what + ": offset '" + offset + "' is not a number from 0 to " +
                              std::to_string(kInfoSize - 1),
                          "usage");
        // The dereference relies on NumberProblem having just accepted the same text with the same
        // bounds; keep the two calls' limits equal.
        rule.offset = static_cast<unsigned>(*ParseNumber(offset, 0, kInfoSize - 1));
        rule.bytes = HexBytes(text.substr(equals + 1), what);
        // At offset 38 two bytes end at 40 and pass, while three would end at 41 and are refused.
        if (rule.offset + rule.bytes.size() > kInfoSize)
            throw Failure(EX_USAGE,
                          what + ": reaches past the " + std::to_string(kInfoSize) +
                              "-byte information record",
                          "usage");
        rules.push_back(rule);
    }
    return rules;
}

// Returns "" when every rule matches, otherwise a description of the first that does not. An empty
// rule list therefore matches any record.
std::string InfoMismatch(const std::vector<InfoRule>& rules,
                         const std::vector<unsigned char>& record) {
    for (const InfoRule& rule : rules) {
        const std::string wanted = Hex(rule.bytes.data(), rule.bytes.size());
        // The record comes from the device and may be shorter than the 40 bytes the rules were
        // checked against, so this must precede the pointer arithmetic below.
        if (rule.offset + rule.bytes.size() > record.size())
            return "offset " + std::to_string(rule.offset) + ": " + wanted +
                   " wanted, the record has only " + std::to_string(record.size()) + " bytes";
        const std::string found = Hex(record.data() + rule.offset, rule.bytes.size());
        if (found != wanted)
            return "offset " + std::to_string(rule.offset) + ": " + wanted + " wanted, " + found +
                   " found";
    }
    return "";
}

// Reads ADDRESS or ADDRESS:BYTES: "16:4" means four bytes at 16, and "16" keeps the default width
// of SerialSpot. Whether the bytes fit the EEPROM cannot be told here, since the size is known
// only once the device has answered.
SerialSpot ParseSerialAt(const std::string& text) {
    SerialSpot spot;
    const size_t colon = text.find(':');
    // Without a colon the length is npos, and substr then takes the whole text.
    const std::string address = text.substr(0, colon);
    const std::string what = "--serial-at " + text;
    if (!NumberProblem(address, 0, 65535).empty())
        throw Failure(EX_USAGE,
                      what + ": address '" + address + "' is not a number from 0 to 65535",
                      "usage");
    spot.address = static_cast<unsigned>(*ParseNumber(address, 0, 65535));
    if (colon != std::string::npos) {
        const std::string bytes = text.substr(colon + 1);
        if (!NumberProblem(bytes, 1, 8).empty())
            throw Failure(EX_USAGE, what + ": BYTES '" + bytes + "' is not a number from 1 to 8",
                          "usage");
        spot.bytes = static_cast<unsigned>(*ParseNumber(bytes, 1, 8));
    }
    return spot;
}

// Lowest byte first: 300 in four bytes gives 2C 01 00 00. The limit of 8 in ParseSerialAt keeps
// the shift at 56 or less; a shift of 64 would be undefined.
std::vector<unsigned char> SerialBytes(uint64_t number, const SerialSpot& spot) {
    std::vector<unsigned char> bytes;
    for (unsigned i = 0; i < spot.bytes; ++i)
        bytes.push_back(static_cast<unsigned char>(number >> (8 * i)));
    return bytes;
}

namespace {

// The file name leads to: a symbolic link followed to its end, the directory of a
// file not made yet resolved.
std::string ResolveSerialPath(const std::string& name) {
    // With a null buffer realpath allocates the result, so it is copied and freed here.
    char* real = realpath(name.c_str(), nullptr);
    if (real) {
        std::string path = real;
        std::free(real);
        return path;
    }
    struct stat st {};
    // ENOENT has two causes. If lstat finds the name itself, it is a link whose target is missing,
    // which is refused; if not, the file is simply new and only its directory needs resolving.
    if (errno != ENOENT || lstat(name.c_str(), &st) == 0)
        throw Failure(EX_CANTCREAT,
                      errno == ENOENT ? name +
                                            ": a symbolic link to a file that does not exist; "
                                            "nothing written"
                                      : SystemError(name, "cannot be resolved"),
                      "serialFile");
    const size_t slash = name.rfind('/');
    // The slash is kept so that a file directly under the root gives "/" and not an empty name.
    const std::string directory = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    real = realpath(directory.c_str(), nullptr);
    if (!real)
        throw Failure(EX_CANTCREAT, SystemError(directory, "cannot be resolved"), "serialFile");
    std::string path = real;
    std::free(real);
    return path + "/" + name.substr(slash == std::string::npos ? 0 : slash + 1);
}

// Writes text into a new file at path and syncs it; false (errno set) on failure.
bool WriteSynced(const std::string& path, const std::string& text) {
    // O_TRUNC clears whatever an interrupted earlier run may have left under the temporary name.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ssize_t written;
    do {
        written = write(fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    bool ok = written == static_cast<ssize_t>(text.size());
    if (ok && fsync(fd) != 0) ok = false;
    // close may overwrite errno, and the caller builds its message from the errno of the write or
    // fsync.
    const int saved = errno;
    if (close(fd) != 0 && ok) return false;
    errno = saved;
    if (!ok && errno == 0) errno = ENOSPC;  // a short write sets none
    return ok;
}

// A rename is durable only once the directory is synced too. The path needs a slash, which
// ResolveSerialPath provides.
bool SyncDirectoryOf(const std::string& path) {
    const std::string directory = path.substr(0, path.rfind('/') + 1);
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

}  // namespace

// Holds an exclusive lock for the object's lifetime, so that reading a number and storing the next
// cannot interleave with another run. The lock sits on a separate file because Store replaces the
// serial file by rename, and a lock on the replaced file would no longer keep others out.
SerialFile::SerialFile(const std::string& name, int waitMs)
    : m_name(name), m_path(ResolveSerialPath(name)) {
    const std::string lockPath = m_path + ".lock";
    m_lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_lock < 0)
        throw Failure(EX_CANTCREAT, SystemError(lockPath, "cannot open the lock file"),
                      "serialFile");
    constexpr int kPollMs = 10;
    int waited = 0;
    // With waitMs 25 the lock is tried at about 0, 10, 20 and 30 ms. The test after the loop may
    // lock again on the same descriptor, which succeeds if the lock is already held.
    while (flock(m_lock, LOCK_EX | LOCK_NB) != 0 && waited < waitMs) {
        usleep(kPollMs * 1000);
        waited += kPollMs;
    }
    if (waited >= waitMs && flock(m_lock, LOCK_EX | LOCK_NB) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        close(m_lock);
        throw Failure(
            EX_CANTCREAT,
            m_name + ": in use by another telvaro run (it holds " + lockPath + "); nothing written",
            "serialFileBusy");
    }
}

// Closing the descriptor releases the lock; the .lock file itself stays on disk.
SerialFile::~SerialFile() { close(m_lock); }

// Returns false, leaving next untouched, only when the file does not exist; the other problems
// throw, so damaged content is not taken for a fresh start.
bool SerialFile::Read(uint64_t& next) const {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The regular-file test can only come after the
    // open.
    const int fd = open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw Failure(EX_NOINPUT, SystemError(m_name, "cannot read"), "serialFile");
    }
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char text[64] = "";
    ssize_t got = 0;
    if (regular) {
        do {
            got = read(fd, text, sizeof text - 1);
        } while (got < 0 && errno == EINTR);
    }
    close(fd);
    if (!regular)
        throw Failure(EX_CANTCREAT, m_name + ": not a regular file; nothing written", "serialFile");
    std::string number(text, got > 0 ? static_cast<size_t>(got) : 0);
    while (!number.empty() && std::isspace(static_cast<unsigned char>(number.back())))
        number.pop_back();
    // The upper limit is the largest signed 64-bit value, so adding one to an accepted number
    // cannot wrap uint64_t.
    if (!NumberProblem(number, 0, 0x7FFFFFFFFFFFFFFF).empty())
        throw Failure(EX_DATAERR,
                      m_name + ": does not hold a serial number ('" + Printable(number) +
                          "'); nothing written",
                      "serialFile");
    next = *ParseNumber(number, 0, 0x7FFFFFFFFFFFFFFF);
    return true;
}

// The text is written and synced under a temporary name, then renamed over the file, then the
// directory is synced. A reader or a crash thus meets the old number or the new one, not half of
// one.
void SerialFile::Store(uint64_t next) const {
    const std::string temporary = m_path + ".tmp";
    const std::string text = std::to_string(next) + "\n";
    bool ok = WriteSynced(temporary, text) && std::rename(temporary.c_str(), m_path.c_str()) == 0;
    // unlink may change errno, which the message below still needs.
    const int saved = errno;
    if (!ok) unlink(temporary.c_str());
    errno = saved;
    if (ok) ok = SyncDirectoryOf(m_path);
    if (!ok)
        throw Failure(
            EX_CANTCREAT,
            SystemError(m_name, "cannot store the next serial number " + std::to_string(next)),
            "serialFile");
}

// O_APPEND puts each write at the current end of the file, so earlier lines are kept.
RecordFile::RecordFile(const std::string& path) : m_path(path) {
    m_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0)
        throw Failure(EX_CANTCREAT, SystemError(path, "cannot open the record"), "record");
}

RecordFile::~RecordFile() { close(m_fd); }

// Writes one entry as one line and reports failure by returning false. Invalid UTF-8 in a text is
// replaced, where the default handler would throw.
bool RecordFile::Append(const nlohmann::json& entry) const {
    const std::string line =
        entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // The size taken below and the writes after it must belong to the same line, so threads
    // sharing this object take turns.
    std::lock_guard<std::mutex> lock(m_mutex);
    struct stat st {};
    const bool sized = fstat(m_fd, &st) == 0;
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = write(m_fd, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        done += static_cast<size_t>(written);
    }
    if (done == line.size()) return true;
    // A full disk took part of the line: cut it off, so that the next line starts clean.
    if (done > 0 && sized && S_ISREG(st.st_mode)) {
        // If the file had 1000 bytes and 80 of a 200-byte line went in, this brings it from 1080
        // back to 1000.
        const int cut = ftruncate(m_fd, st.st_size);
        (void)cut;  // the line is reported unwritten either way
    }
    return false;
}

// gmtime_r fills a local struct, so threads may call this at the same time.
std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Passing one byte less than the zeroed buffer keeps a terminator even for a name that fills it.
std::string HostName() {
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

}  // namespace station
