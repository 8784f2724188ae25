// The upload exchange with a VTX-9 receiver for one file, and the stored MD5 digests
// kept beside each uploaded file.
#include "upload_file.h"

#include <fcntl.h>
#include <libgen.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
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

// Removes the side file of `path` when it is a regular file; anything else is not ours.
void RemoveStoredDigest(const char* path) {
    const std::string side = SideFileName(path);
    struct stat status {};
    if (::lstat(side.c_str(), &status) == 0 && S_ISREG(status.st_mode)) ::unlink(side.c_str());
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

// MD5 of what `file` holds from its position to its end into `digest`: 0, or -1 when
// reading fails (`digest` is then untouched).
int DigestToEnd(std::FILE* file, unsigned char digest[kDigestSize]) {
    Md5 md5;
    std::vector<unsigned char> block(kDigestBlockSize);
    for (;;) {
        std::size_t got = std::fread(block.data(), 1, block.size(), file);
        if (got == 0) break;
        md5.Update(block.data(), got);
    }
    if (std::ferror(file)) return -1;
    return md5.Final(digest) ? 0 : -1;
}

bool SendAndReceive(DeviceConnection& connection, const void* data, std::size_t length) {
    return connection.Send(data, static_cast<int>(length)) && connection.Receive();
}

// Greets the receiver, sends the time and the daylight-saving word; false when a reply is
// missing.
bool Greet(DeviceConnection& connection, const char* receiver, std::time_t startTime) {
    std::printf("\nConnecting %s...", Printable(receiver).c_str());
    if (!SendAndReceive(connection, kGreeting, sizeof kGreeting - 1)) return false;

    unsigned char word[4];
    PutInt32(word, static_cast<std::int32_t>(startTime));
    bool sent = connection.Send(word, sizeof word);
    PrintUtc("\nSend current time to VTX-9: %d:%d:%d %d.%d.%d\n", startTime);
    if (!sent || !connection.Receive()) return false;

    // The breakdown is UTC, so the daylight-saving flag is always 0.
    std::tm utc{};
    gmtime_r(&startTime, &utc);
    std::printf("Send Daylight Saving Time:%d\n", utc.tm_isdst);
    PutInt32(word, utc.tm_isdst);
    return SendAndReceive(connection, word, sizeof word);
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
    // Bytes waiting already, or beyond the time, belong to no reply of this step: the
    // reply stream has run ahead of the messages.
    const bool nothingBefore = !connection.Pending();
    if (!connection.Send(name.data(), static_cast<int>(name.size())) ||
        !connection.ReceiveAtLeast(kTimeReplySize)) {
        return false;
    }
    copy.time = GetInt32(connection.m_reply);  // bytes that never came read as zero
    // Only the 4 bytes of the time and nothing else: a longer reply may be the time glued
    // to another reply (before it, shifting the time, or after it).
    copy.inStep =
        nothingBefore && connection.m_replyLength == kTimeReplySize && !connection.Pending();
    return true;
}

enum class Decision { Send, UpToDate, Unchanged };

// The first rule that applies. A receiver time that cannot be relied on never skips.
Decision Decide(const ReceiverCopy& copy, std::time_t localTime, bool digestUnchanged) {
    if (g_forceUpload == 1 || copy.time == kNeverSeen || !copy.inStep) return Decision::Send;
    if (static_cast<long long>(copy.time) >= static_cast<long long>(localTime)) {
        return Decision::UpToDate;
    }
    return digestUnchanged ? Decision::Unchanged : Decision::Send;
}

// The progress text after each chunk, and the bytes of the last second once a second.
class Progress {
public:
    explicit Progress(long long fileSize) : m_fileSize(fileSize) {}
    void Show(std::time_t loopTime, long long position, std::size_t got) {
        // A file that grew after it was measured at size 0 shows 100%.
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

enum class ChunkResult { Answered, Unanswered, SendFailed };

// Sends one chunk and waits for its reply, hashing the chunk into `sent` while the reply
// is on its way. A chunk that reads exactly "close file" would end the file on the
// receiver: it goes as two messages, which the receiver joins.
ChunkResult SendChunk(DeviceConnection& connection, const unsigned char* chunk, std::size_t length,
                      Md5& sent) {
    const bool likeEnd = length == kCloseFileSize && std::memcmp(chunk, kCloseFile, length) == 0;
    const std::size_t first = likeEnd ? length / 2 : length;
    for (std::size_t at = 0; at < length;) {
        const std::size_t piece = at == 0 ? first : length - at;
        if (!connection.Send(chunk + at, static_cast<int>(piece))) return ChunkResult::SendFailed;
        if (at == 0) sent.Update(chunk, length);
        if (!connection.Receive()) return ChunkResult::Unanswered;
        at += piece;
    }
    return ChunkResult::Answered;
}

// What identifies one content of a file: its size and its modification and change times
// to the nanosecond. A write in place within the same second still moves the change time.
struct Version {
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

bool operator==(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool VersionOf(std::FILE* file, Version& version) {
    struct stat status {};
    if (::fstat(::fileno(file), &status) != 0) return false;
    version = Version{status.st_size, status.st_mtim, status.st_ctim};
    return true;
}

bool SameVersion(std::FILE* file, const Version& before) {
    Version now;
    return VersionOf(file, now) && now.size == before.size && now.modified == before.modified &&
           now.changed == before.changed;
}

// The file as measured and digested for the decision: what the transfer must send.
struct Expected {
    long long size;
    const unsigned char* digest;  // nullptr when the file could not be digested
    Version version;              // taken before the digest
};

bool SentAsExpected(Md5& sent, long long count, const Expected& expected) {
    unsigned char digest[kDigestSize];
    return expected.digest != nullptr && count == expected.size && sent.Final(digest) &&
           std::memcmp(digest, expected.digest, kDigestSize) == 0;
}

// Streams the open file in 500-byte chunks, one reply each, then sends "close file".
// Returns 0 when the whole file went as expected and every chunk and "close file" were
// answered; 1 otherwise. `inStep` turns false when reply bytes are waiting before
// "close file", whose reply could then be an earlier one.
// A receiver keeps a file once it hears "close file", dated at the start of the run, and
// every later run takes that copy for up to date. So "close file" goes only after the
// whole file went out as it was digested; on any failure the connection just ends and
// the receiver discards the part it got.
int Transfer(DeviceConnection& connection, std::FILE* file, const std::string& shownName,
             const Expected& expected, bool& inStep) {
    unsigned char chunk[kChunkSize];
    Progress progress(expected.size);
    Md5 sent;
    long long position = 0;
    for (;;) {
        std::time_t loopTime = std::time(nullptr);
        std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
        if (got == 0) break;
        position += static_cast<long long>(got);
        progress.Show(loopTime, position, got);
        ChunkResult result = SendChunk(connection, chunk, got, sent);
        if (result == ChunkResult::SendFailed) return 1;
        if (result == ChunkResult::Unanswered) {
            std::printf("\nNo reply to a chunk of %s; file not closed\n", shownName.c_str());
            return 1;
        }
    }
    // A read error ends the loop like the end of the file, but only part of it went out.
    if (std::ferror(file) != 0) {
        std::printf("\n");
        LogMessage("File read error %s.\n", shownName.c_str());
        return 1;
    }
    // A file changed while it was sent (written again, grown, shrunk, or changed in place
    // in a part already sent) went out as neither version.
    if (!SentAsExpected(sent, position, expected) || !SameVersion(file, expected.version)) {
        std::printf("\nFile %s changed while it was sent; file not closed\n", shownName.c_str());
        return 1;
    }
    if (connection.Pending()) inStep = false;
    std::printf("\nSending close file %s\n", shownName.c_str());
    if (!connection.Send(kCloseFile, kCloseFileSize) || !connection.Receive()) return 1;
    std::printf("Sending file %s done\n", shownName.c_str());
    return 0;
}

// Opens the file to send. `status` keeps what was read at the start unless the path now
// names another file (it appeared or was replaced since); it then measures the open one.
File OpenToSend(const char* path, bool haveStatus, struct stat& status) {
    struct stat opened {};
    File file = OpenRegularForReading(path, opened);
    if (file && (!haveStatus || status.st_dev != opened.st_dev || status.st_ino != opened.st_ino)) {
        status = opened;
    }
    return file;
}

// After a transfer the old side file no longer tells what the receiver holds. It gets the
// digest of what was sent once the receiver confirmed all of it over a reply stream in
// step; otherwise, or when it cannot be written, it goes, so that no later run skips a
// file the receiver may lack.
void SettleSideFile(const char* path, bool confirmed, const unsigned char digest[kDigestSize]) {
    if (confirmed && WriteStoredDigest(path, digest) == 1) return;
    RemoveStoredDigest(path);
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
    const std::string shownName = Printable(name);
    struct stat status {};
    bool haveStatus = ::stat(path, &status) == 0;

    if (!connection.Connect()) return 1;
    if (!Greet(connection, receiver, startTime)) {
        connection.Close();
        return 1;
    }

    std::printf("Sending file %s...", shownName.c_str());
    std::vector<char> readBuffer(kReadBufferSize);  // outlives `file`, which uses it
    // Only a regular file has an end and a content to send; anything else is refused
    // before the receiver hears the name.
    File file = OpenToSend(path, haveStatus, status);
    if (!file) {
        LogMessage("File open error %s.\n", shownName.c_str());
        connection.Close();
        return 1;
    }
    std::setvbuf(file.get(), readBuffer.data(), _IOFBF, readBuffer.size());

    ReceiverCopy copy;
    if (!AskReceiverTime(connection, name, copy)) {
        connection.Close();
        return 1;
    }
    std::printf("\n");
    PrintUtc("Last file modify time on VTX-9: %d:%d:%d %d.%d.%d\n", copy.time);
    PrintUtc("Last file modify time on PC: %d:%d:%d %d.%d.%d\n", status.st_mtime);

    unsigned char stored[kDigestSize] = {};
    unsigned char computed[kDigestSize] = {};
    bool haveStored = ReadStoredDigest(path, stored) == 1;
    // The digest is taken from the file that is open, the one that will be sent, even if
    // the path names another file by now. Its version before the digest is what the end
    // of the transfer is checked against.
    Version version;
    bool haveComputed = VersionOf(file.get(), version) && DigestToEnd(file.get(), computed) == 0;
    std::rewind(file.get());
    bool unchanged = haveStored && haveComputed && std::memcmp(stored, computed, kDigestSize) == 0;

    switch (Decide(copy, status.st_mtime, unchanged)) {
        case Decision::UpToDate:
            std::printf("File up to date. No need to upload file %s\n", shownName.c_str());
            connection.Close();
            return 0;
        case Decision::Unchanged:
            std::printf("File %s was not changed since last time.\n", Printable(path).c_str());
            connection.Close();
            return 0;
        case Decision::Send:
            break;
    }

    bool inStep = copy.inStep;
    const Expected expected{static_cast<long long>(status.st_size),
                            haveComputed ? computed : nullptr, version};
    int result = Transfer(connection, file.get(), shownName, expected, inStep);
    SettleSideFile(path, result == 0 && inStep, computed);
    file.reset();
    connection.Close();
    return result;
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
    return DigestToEnd(file.get(), digest);
}
