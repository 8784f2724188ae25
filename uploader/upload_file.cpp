// The upload exchange with a VTX-9 receiver for one file, and the stored MD5 digests
// kept beside each uploaded file.
#include "upload_file.h"

#include <fcntl.h>
#include <libgen.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device_connection.h"
#include "log_message.h"

int g_forceUpload = 0;

namespace {

constexpr std::size_t kChunkSize = 500;
constexpr std::size_t kReadBufferSize = 64 * 1024;
// Large reads keep the digest as fast as the hashing itself.
constexpr std::size_t kDigestBlockSize = 64 * 1024;
constexpr const char kGreeting[] = "VTX-9?";
constexpr const char kCloseFile[] = "close file";
constexpr std::size_t kCloseFileSize = sizeof kCloseFile - 1;
constexpr std::int32_t kNeverSeen = -1;  // receiver time for a name it does not know
constexpr int kTimeReplySize = 4;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// An MD5 fed piece by piece.
class Md5 {
public:
    Md5() : m_context(EVP_MD_CTX_new()) {
        m_ok = m_context && EVP_DigestInit_ex(m_context.get(), EVP_md5(), nullptr) == 1;
    }
    void Update(const void* data, std::size_t length) {
        m_ok = m_ok && EVP_DigestUpdate(m_context.get(), data, length) == 1;
    }
    // The digest of everything fed; false (digest untouched) when hashing failed.
    bool Final(unsigned char digest[kDigestSize]) {
        unsigned char result[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!m_ok || EVP_DigestFinal_ex(m_context.get(), result, &length) != 1 ||
            length != kDigestSize) {
            return false;
        }
        std::memcpy(digest, result, kDigestSize);
        return true;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> m_context;
    bool m_ok = false;
};

std::string SideFileName(const char* path) { return std::string(path) + ".md5"; }

// Turns a descriptor that was opened without waiting into a blocking stdio stream when it
// is a regular file; closes it otherwise. `status` gets the open file's status.
File RegularFileStream(int fd, const char* mode, struct stat& status) {
    if (fd < 0) return File();
    int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return File();
    }
    File file(::fdopen(fd, mode));
    if (!file) ::close(fd);
    return file;
}

// Whether a symbolic link at the path itself is followed (a file to send) or refused (a
// side file, which has no reason to be a link).
enum class Links { Follow, Refuse };

// Opens `path` for reading only when it is a regular file. A FIFO, a device or a
// directory is refused by its status before anything opens it; the open cannot wait for a
// FIFO writer, and the opened file is checked again in case the path changed in between.
File OpenRegularForReading(const char* path, struct stat& status, Links links = Links::Follow) {
    const bool follow = links == Links::Follow;
    if ((follow ? ::stat(path, &status) : ::lstat(path, &status)) != 0 ||
        !S_ISREG(status.st_mode)) {
        return File();
    }
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    return RegularFileStream(::open(path, flags), "rb", status);
}

// Creates or empties `path` for writing when it is missing or a regular file, never
// through a symbolic link (a link to another file, or a dangling one, is left alone).
File OpenRegularForWriting(const char* path) {
    struct stat status {};
    if (::lstat(path, &status) == 0 && !S_ISREG(status.st_mode)) return File();
    int fd = ::open(
        path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    return RegularFileStream(fd, "wb", status);
}

// Takes the digest beside `path` away, so that no later run can skip the file on it
// while the receiver may hold another content. A missing side file, or one that is not a
// regular file (never read, so it tells nothing), needs nothing; a regular one is removed,
// or emptied where its directory forbids removing (a short side file holds no digest).
// False, with the cause in `cause`, when the digest stays.
bool ForgetStoredDigest(const char* path, std::string& cause) {
    const std::string side = SideFileName(path);
    struct stat status {};
    if (::lstat(side.c_str(), &status) != 0) {
        // None there, or none can be: a name too long for the file system.
        if (errno == ENOENT || errno == ENAMETOOLONG) return true;
        cause = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode) || ::unlink(side.c_str()) == 0) return true;
    cause = std::strerror(errno);
    int fd =
        ::open(side.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat emptied {};
    const bool empty =
        ::fstat(fd, &emptied) == 0 && S_ISREG(emptied.st_mode) && emptied.st_size == 0;
    ::close(fd);
    return empty;
}

// Stores `digest` beside `path`; false, with the cause in `cause`, when it cannot be.
bool StoreDigest(const char* path, const unsigned char digest[kDigestSize], std::string& cause) {
    errno = 0;
    if (WriteStoredDigest(path, digest) == 1) return true;
    struct stat status {};
    const std::string side = SideFileName(path);
    if (::lstat(side.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        cause = "not a regular file";
        return false;
    }
    cause = errno != 0 ? std::strerror(errno) : "write fell short";
    std::string ignored;
    ForgetStoredDigest(path, ignored);  // a short side file holds no digest anyway
    return false;
}

// Integers on the wire are 32-bit little-endian.
void PutInt32(unsigned char out[4], std::int32_t value) {
    auto bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

std::int32_t GetInt32(const unsigned char in[4]) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    return static_cast<std::int32_t>(bits);
}

// "h:m:s d.m.yyyy" fields of `when` broken down as UTC, none zero-padded.
void PrintUtc(const char* format, std::time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    std::printf(format, utc.tm_hour, utc.tm_min, utc.tm_sec, utc.tm_mday, utc.tm_mon + 1,
                utc.tm_year + 1900);
}

constexpr long long kToTheEnd = -1;

enum class Digested { Whole, ReadError, Longer };

// MD5 of what `file` holds from its position to its end, or of exactly its next `limit`
// bytes, into `digest`. Longer: more than `limit` bytes are there (the file grew since it
// was measured, or it is one whose size tells nothing, as in /proc). On ReadError errno
// tells why; `digest` is untouched unless the result is Whole.
Digested DigestOf(std::FILE* file, unsigned char digest[kDigestSize], long long limit = kToTheEnd) {
    Md5 md5;
    std::vector<unsigned char> block(kDigestBlockSize);
    for (long long left = limit; left != 0;) {
        std::size_t want = block.size();
        if (left > 0 && static_cast<unsigned long long>(left) < want)
            want = static_cast<std::size_t>(left);
        std::size_t got = std::fread(block.data(), 1, want, file);
        if (got == 0) break;
        md5.Update(block.data(), got);
        if (left > 0) left -= static_cast<long long>(got);
    }
    if (std::ferror(file)) return Digested::ReadError;
    if (limit != kToTheEnd) {
        std::fgetc(file);
        if (std::ferror(file)) return Digested::ReadError;
        if (!std::feof(file)) return Digested::Longer;
    }
    return md5.Final(digest) ? Digested::Whole : Digested::ReadError;
}

bool SendAndReceive(DeviceConnection& connection, const void* data, std::size_t length) {
    return connection.Send(data, static_cast<int>(length)) && connection.Receive();
}

// Who and what a failure concerns, for its message.
struct Party {
    std::string receiver;  // as shown
    std::string file;      // the base name as shown
};

// Says, on the console and in the log, at which step the exchange with the receiver broke
// off and why. `midLine`: the console is in the middle of a line.
void ReportBreak(const Party& party, const DeviceConnection& connection, const char* step,
                 bool midLine) {
    if (midLine) std::printf("\n");
    LogMessage("Receiver %s, file %s: %s (%s).\n", party.receiver.c_str(), party.file.c_str(),
               connection.Failure().c_str(), step);
}

// Greets the receiver, sends the time and the daylight-saving word; false, reported, when
// a reply is missing.
bool Greet(DeviceConnection& connection, const Party& party, std::time_t startTime) {
    std::printf("\nConnecting %s...", party.receiver.c_str());
    if (!SendAndReceive(connection, kGreeting, sizeof kGreeting - 1)) {
        ReportBreak(party, connection, "greeting", true);
        return false;
    }

    unsigned char word[4];
    PutInt32(word, static_cast<std::int32_t>(startTime));
    bool sent = connection.Send(word, sizeof word);
    PrintUtc("\nSend current time to VTX-9: %d:%d:%d %d.%d.%d\n", startTime);
    if (!sent || !connection.Receive()) {
        ReportBreak(party, connection, "time", false);
        return false;
    }

    // The breakdown is UTC, so the daylight-saving flag is always 0.
    std::tm utc{};
    gmtime_r(&startTime, &utc);
    std::printf("Send Daylight Saving Time:%d\n", utc.tm_isdst);
    PutInt32(word, utc.tm_isdst);
    if (!SendAndReceive(connection, word, sizeof word)) {
        ReportBreak(party, connection, "daylight-saving word", false);
        return false;
    }
    return true;
}

// The receiver's answer to the file name.
struct ReceiverCopy {
    std::int32_t time = kNeverSeen;  // its copy's modification time; -1: it has none
    // The reply came whole and alone, so the time and the replies after it can be relied on.
    bool inStep = false;
};

// Names the file and reads the receiver's time for it, which may come in several
// segments. False when no reply came.
bool AskReceiverTime(DeviceConnection& connection, const std::string& name, ReceiverCopy& copy) {
    // A reply that comes while nothing is asked belongs to no message: the reply stream
    // has run ahead of the messages. It is dropped, but the time cannot be relied on.
    const bool quietBefore = connection.Settle();
    if (!connection.Send(name.data(), static_cast<int>(name.size())) ||
        !connection.ReceiveAtLeast(kTimeReplySize)) {
        return false;
    }
    copy.time = GetInt32(connection.m_reply);  // bytes that never came read as zero
    // Only the 4 bytes of the time and nothing else: a longer reply may be the time glued
    // to another reply (before it, shifting the time, or after it).
    copy.inStep =
        quietBefore && connection.m_replyLength == kTimeReplySize && !connection.Pending();
    return true;
}

enum class Decision { Send, UpToDate, Unchanged };

// The first rule that applies. A receiver time that cannot be relied on never skips. A
// receiver copy of the same second as the file may be older than an edit made within
// that second: only the digest can tell.
Decision Decide(const ReceiverCopy& copy, std::time_t localTime, bool digestUnchanged) {
    if (g_forceUpload == 1 || copy.time == kNeverSeen || !copy.inStep) return Decision::Send;
    if (static_cast<long long>(copy.time) > static_cast<long long>(localTime)) {
        return Decision::UpToDate;
    }
    return digestUnchanged ? Decision::Unchanged : Decision::Send;
}

// The progress text after each chunk, and the bytes of the last second once a second.
class Progress {
public:
    explicit Progress(long long fileSize) : m_fileSize(fileSize) {}
    void Show(std::time_t loopTime, long long position, std::size_t got) {
        long long percent = m_fileSize > 0 ? position * 100 / m_fileSize : 100;
        std::printf("\rTransfered: %lld of %lld  %lld%% ", position, m_fileSize, percent);
        m_byteCount += static_cast<long long>(got);
        if (loopTime == m_lastReport) return;
        std::printf(" Bitrate %lld b/s  %lld sek", m_byteCount, m_seconds);
        std::fflush(stdout);
        m_lastReport = loopTime;
        m_byteCount = 0;
        ++m_seconds;
    }

private:
    long long m_fileSize;
    std::time_t m_lastReport = std::time(nullptr);
    long long m_byteCount = 0;
    long long m_seconds = 0;
};

// Sends one chunk and waits for its reply, hashing the chunk into `sent` while the reply
// is on its way; false when a send or a reply failed. A chunk that reads exactly "close
// file" would end the file on the receiver: it goes as two messages, which the receiver
// joins.
bool SendChunk(DeviceConnection& connection, const unsigned char* chunk, std::size_t length,
               Md5& sent) {
    const bool likeEnd = length == kCloseFileSize && std::memcmp(chunk, kCloseFile, length) == 0;
    const std::size_t first = likeEnd ? length / 2 : length;
    for (std::size_t at = 0; at < length;) {
        const std::size_t piece = at == 0 ? first : length - at;
        if (!connection.Send(chunk + at, static_cast<int>(piece))) return false;
        if (at == 0) sent.Update(chunk, length);
        if (!connection.Receive()) return false;
        at += piece;
    }
    return true;
}

bool operator==(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What identifies one content of one file: the file (device and inode), its size and its
// modification and change times to the nanosecond. A write in place within the same
// second still moves the change time.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    explicit Identity(const struct stat& status)
        : device(status.st_dev),
          inode(status.st_ino),
          size(status.st_size),
          modified(status.st_mtim),
          changed(status.st_ctim) {}
    bool operator==(const Identity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified == other.modified && changed == other.changed;
    }
};

// Whether the open file, and the file that the path names now, are still the one
// measured at open: not written, grown, shrunk, or replaced under its name.
bool StillAsOpened(std::FILE* file, const char* path, const Identity& atOpen) {
    struct stat open {};
    struct stat named {};
    return ::fstat(::fileno(file), &open) == 0 && Identity(open) == atOpen &&
           ::stat(path, &named) == 0 && Identity(named) == atOpen;
}

// The file as measured at open and digested for the decision: what the transfer must send.
struct Expected {
    const char* path;
    Identity identity;
    const unsigned char* digest;
};

bool SentAsExpected(Md5& sent, long long count, const Expected& expected) {
    unsigned char digest[kDigestSize];
    return count == static_cast<long long>(expected.identity.size) && sent.Final(digest) &&
           std::memcmp(digest, expected.digest, kDigestSize) == 0;
}

// Streams the open file in 500-byte chunks, one reply each, up to the size it had when
// it was opened, then sends "close file". Returns 0 when the whole file went as expected
// and every chunk and "close file" were answered; 1 otherwise, said on the console.
// A receiver keeps a file once it hears "close file", dated at the start of the run, and
// every later run takes that copy for up to date. So "close file" goes only after the
// whole file went out as it was measured, with the replies in step; on any failure the
// connection just ends and the receiver discards the part it got.
int Transfer(DeviceConnection& connection, std::FILE* file, const Party& party,
             const Expected& expected) {
    const char* shownName = party.file.c_str();
    const long long size = static_cast<long long>(expected.identity.size);
    unsigned char chunk[kChunkSize];
    Progress progress(size);
    Md5 sent;
    long long position = 0;
    while (position < size) {
        std::time_t loopTime = std::time(nullptr);
        const std::size_t want = static_cast<std::size_t>(
            std::min<long long>(static_cast<long long>(sizeof chunk), size - position));
        std::size_t got = std::fread(chunk, 1, want, file);
        if (got == 0) break;
        position += static_cast<long long>(got);
        progress.Show(loopTime, position, got);
        if (!SendChunk(connection, chunk, got, sent)) {
            ReportBreak(party, connection, "chunk", true);
            return 1;
        }
    }
    // A read error ends the loop like the end of the file, but only part of it went out.
    if (std::ferror(file) != 0) {
        const int error = errno;
        std::printf("\n");
        LogMessage("File read error %s: %s.\n", shownName, std::strerror(error));
        return 1;
    }
    // A file changed while it was sent (written again, grown, shrunk, replaced, or changed
    // in place in a part already sent) went out as neither version.
    if (!SentAsExpected(sent, position, expected) ||
        !StillAsOpened(file, expected.path, expected.identity)) {
        std::printf("\nFile %s changed while it was sent; file not closed\n", shownName);
        return 1;
    }
    // A reply that comes now belongs to no chunk: the replies run one behind, and the
    // reply to "close file" would be that of the last chunk, which the receiver may not
    // even have read apart from "close file".
    if (!connection.Settle()) {
        ReportBreak(party, connection, "before close file", true);
        return 1;
    }
    std::printf("\nSending close file %s\n", shownName);
    if (!connection.Send(kCloseFile, kCloseFileSize) || !connection.Receive()) {
        ReportBreak(party, connection, "close file", false);
        return 1;
    }
    std::printf("Sending file %s done\n", shownName);
    return 0;
}

// "h:m:s d.m.yyyy" of the receiver's copy, or that it has none.
void PrintReceiverTime(std::int32_t time) {
    if (time == kNeverSeen) {
        std::printf("Last file modify time on VTX-9: none (no file of that name)\n");
        return;
    }
    PrintUtc("Last file modify time on VTX-9: %d:%d:%d %d.%d.%d\n", time);
}

// Digests the open file as measured at open into `digest`; false, said and logged, when
// it cannot be read so.
bool DigestAsOpened(std::FILE* file, const Identity& atOpen, const char* shownName,
                    unsigned char digest[kDigestSize]) {
    switch (DigestOf(file, digest, static_cast<long long>(atOpen.size))) {
        case Digested::Whole:
            std::rewind(file);
            return true;
        case Digested::ReadError:
            LogMessage("File read error %s: %s.\n", shownName, std::strerror(errno));
            return false;
        case Digested::Longer:
            LogMessage("File %s holds more than its size of %lld bytes; not sent.\n", shownName,
                       static_cast<long long>(atOpen.size));
            return false;
    }
    return false;
}

// Sends the file that the decision said must go and keeps its digest once the receiver
// confirmed it in step. Returns 0 or 1 as UploadFile does; ends the connection.
int SendFile(DeviceConnection& connection, File file, const Party& party, const ReceiverCopy& copy,
             const Expected& expected) {
    // From the first byte on, the receiver may hold a content that the old digest does
    // not describe; a later run must not skip the file on it.
    std::string cause;
    if (!ForgetStoredDigest(expected.path, cause)) {
        LogMessage("Not sent, its digest cannot be removed (%s): %s.md5\n", cause.c_str(),
                   Printable(expected.path).c_str());
        connection.Close();
        return 1;
    }
    int result = Transfer(connection, file.get(), party, expected);
    file.reset();
    connection.Close();
    if (result != 0) return result;
    // Only a receiver that answered in step has surely kept what was sent.
    if (!copy.inStep) {
        std::printf("No digest kept for %s: the receiver's replies were out of step.\n",
                    party.file.c_str());
        return 0;
    }
    if (!StoreDigest(expected.path, expected.digest, cause)) {
        LogMessage("Digest cannot be written (%s): %s.md5\n", cause.c_str(),
                   Printable(expected.path).c_str());
        return 1;
    }
    return 0;
}

// Ends the exchange of a file that failed after the connection was made.
int Failed(DeviceConnection& connection) {
    connection.Close();
    return 1;
}

}  // namespace

// POSIX basename may modify its argument, so it works on a copy.
std::string BaseName(const char* path) {
    std::string copy(path);
    return ::basename(&copy[0]);
}

int UploadFile(const char* path, const char* receiver) {
    const std::string name = BaseName(path);
    DeviceConnection connection(receiver, name);
    std::time_t startTime = std::time(nullptr);
    const Party party{Printable(receiver), Printable(name)};
    const char* shownName = party.file.c_str();

    if (!connection.Connect()) return 1;
    if (!Greet(connection, party, startTime)) return Failed(connection);

    std::printf("Sending file %s...", shownName);
    std::vector<char> readBuffer(kReadBufferSize);  // outlives `file`, which uses it
    // Only a regular file has an end and a content to send; anything else is refused
    // before the receiver hears the name. What is sent is the file opened here, as it
    // measures now: its size bounds the transfer, and its identity is checked at the end.
    struct stat status {};
    File file = OpenRegularForReading(path, status);
    if (!file) {
        LogMessage("File open error %s.\n", shownName);
        return Failed(connection);
    }
    std::setvbuf(file.get(), readBuffer.data(), _IOFBF, readBuffer.size());
    const Identity atOpen(status);

    ReceiverCopy copy;
    if (!AskReceiverTime(connection, name, copy)) {
        ReportBreak(party, connection, "file name", true);
        return Failed(connection);
    }
    std::printf("\n");
    PrintReceiverTime(copy.time);
    PrintUtc("Last file modify time on PC: %d:%d:%d %d.%d.%d\n", status.st_mtime);

    unsigned char stored[kDigestSize] = {};
    unsigned char computed[kDigestSize] = {};
    bool haveStored = ReadStoredDigest(path, stored) == 1;
    if (!DigestAsOpened(file.get(), atOpen, shownName, computed)) return Failed(connection);
    bool unchanged = haveStored && std::memcmp(stored, computed, kDigestSize) == 0;

    switch (Decide(copy, status.st_mtime, unchanged)) {
        case Decision::UpToDate:
            std::printf("File up to date. No need to upload file %s\n", shownName);
            connection.Close();
            return 0;
        case Decision::Unchanged:
            std::printf("File %s was not changed since last time.\n", Printable(path).c_str());
            connection.Close();
            return 0;
        case Decision::Send:
            break;
    }
    return SendFile(connection, std::move(file), party, copy, Expected{path, atOpen, computed});
}

// Side files are never read through a symbolic link; one that is not a regular file (a
// link, a FIFO, a device) counts as one that cannot be opened.
int ReadStoredDigest(const char* path, unsigned char digest[kDigestSize]) {
    struct stat status {};
    File side = OpenRegularForReading(SideFileName(path).c_str(), status, Links::Refuse);
    if (!side) return -1;
    return static_cast<int>(std::fread(digest, kDigestSize, 1, side.get()));
}

int WriteStoredDigest(const char* path, const unsigned char digest[kDigestSize]) {
    File side = OpenRegularForWriting(SideFileName(path).c_str());
    if (!side) return -1;
    int written = static_cast<int>(std::fwrite(digest, kDigestSize, 1, side.get()));
    // A write that only fails when the buffer is flushed still falls short.
    if (std::fclose(side.release()) != 0) written = 0;
    return written;
}

int ComputeFileDigest(const char* path, unsigned char digest[kDigestSize]) {
    struct stat status {};
    File file = OpenRegularForReading(path, status);
    if (!file) return -1;
    return DigestOf(file.get(), digest) == Digested::Whole ? 0 : -1;
}
