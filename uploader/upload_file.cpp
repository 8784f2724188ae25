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
constexpr std::int32_t kNeverSeen = -1;  // receiver time for a name it does not know

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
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

// Opens `path` for reading only when it is a regular file. A FIFO, a device or a
// directory is refused by its status before anything opens it; the open cannot wait for a
// FIFO writer, and the opened file is checked again in case the path changed in between.
File OpenRegularForReading(const char* path, struct stat& status) {
    if (::stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return File();
    return RegularFileStream(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), "rb",
                             status);
}

// Creates or empties `path` for writing when it is missing or a regular file.
File OpenRegularForWriting(const char* path) {
    struct stat status {};
    if (::stat(path, &status) == 0 && !S_ISREG(status.st_mode)) return File();
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    return RegularFileStream(fd, "wb", status);
}

// POSIX basename may modify its argument, so it works on a copy.
std::string BaseName(const char* path) {
    std::string copy(path);
    return ::basename(&copy[0]);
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
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return -1;
    std::vector<unsigned char> block(kDigestBlockSize);
    for (;;) {
        std::size_t got = std::fread(block.data(), 1, block.size(), file);
        if (got == 0) break;
        if (EVP_DigestUpdate(context.get(), block.data(), got) != 1) return -1;
    }
    if (std::ferror(file)) return -1;
    unsigned char result[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), result, &length) != 1 || length != kDigestSize) {
        return -1;
    }
    std::memcpy(digest, result, kDigestSize);
    return 0;
}

// Streams the open file in 500-byte chunks, one reply each, then sends "close file".
// Returns 0 when the whole file was read, every chunk and "close file" were answered;
// 1 otherwise.
int Transfer(DeviceConnection& connection, std::FILE* file, const std::string& name,
             long long fileSize) {
    unsigned char chunk[kChunkSize];
    std::time_t lastReport = std::time(nullptr);
    long long byteCount = 0;
    long long seconds = 0;
    long long position = 0;
    bool chunkUnanswered = false;
    for (;;) {
        std::time_t loopTime = std::time(nullptr);
        std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
        if (got == 0) break;
        position += static_cast<long long>(got);
        // A file that grew after it was measured at size 0 shows 100%.
        long long percent = fileSize > 0 ? position * 100 / fileSize : 100;
        std::printf("\rTransfered: %lld of %lld  %lld%% ", position, fileSize, percent);
        byteCount += static_cast<long long>(got);
        if (loopTime != lastReport) {
            std::printf(" Bitrate %lld b/s  %lld sek", byteCount, seconds);
            std::fflush(stdout);
            lastReport = loopTime;
            byteCount = 0;
            ++seconds;
        }
        if (!connection.Send(chunk, static_cast<int>(got))) return 1;
        if (!connection.Receive()) {
            chunkUnanswered = true;
            break;
        }
    }
    // A read error ends the loop like the end of the file, but the receiver then holds
    // only part of it: the transfer has failed.
    const bool readFailed = std::ferror(file) != 0;
    std::printf("\nSending close file %s\n", name.c_str());
    if (!connection.Send(kCloseFile, sizeof kCloseFile - 1)) return 1;
    // After an unanswered chunk the transfer has failed whatever comes back; "close file"
    // only lets the receiver close its file, so its reply is not awaited.
    if (chunkUnanswered || !connection.Receive() || readFailed) return 1;
    std::printf("Sending file %s done\n", name.c_str());
    return 0;
}

}  // namespace

int UploadFile(const char* path, const char* receiver) {
    DeviceConnection connection(receiver);
    std::time_t startTime = std::time(nullptr);
    std::string name = BaseName(path);
    struct stat status {};
    bool haveStatus = ::stat(path, &status) == 0;

    if (!connection.Connect()) return 1;

    std::printf("\nConnecting %s...", receiver);
    if (!connection.Send(kGreeting, sizeof kGreeting - 1) || !connection.Receive()) {
        connection.Close();
        return 1;
    }

    unsigned char word[4];
    PutInt32(word, static_cast<std::int32_t>(startTime));
    bool sent = connection.Send(word, sizeof word);
    PrintUtc("\nSend current time to VTX-9: %d:%d:%d %d.%d.%d\n", startTime);
    if (!sent || !connection.Receive()) {
        connection.Close();
        return 1;
    }

    // The breakdown is UTC, so the daylight-saving flag is always 0.
    std::tm utc{};
    gmtime_r(&startTime, &utc);
    std::printf("Send Daylight Saving Time:%d\n", utc.tm_isdst);
    PutInt32(word, utc.tm_isdst);
    if (!connection.Send(word, sizeof word) || !connection.Receive()) {
        connection.Close();
        return 1;
    }

    std::printf("Sending file %s...", name.c_str());
    std::vector<char> readBuffer(kReadBufferSize);  // outlives `file`, which uses it
    // Only a regular file has an end and a content to send; anything else is refused
    // before the receiver hears the name.
    struct stat opened {};
    File file = OpenRegularForReading(path, opened);
    if (!file) {
        LogMessage("File open error %s.\n", name.c_str());
        connection.Close();
        return 1;
    }
    std::setvbuf(file.get(), readBuffer.data(), _IOFBF, readBuffer.size());
    // The path may name another file than the one measured at the start (it appeared or
    // was replaced since): measure the open file instead.
    if (!haveStatus || status.st_dev != opened.st_dev || status.st_ino != opened.st_ino) {
        status = opened;
    }
    long long fileSize = static_cast<long long>(status.st_size);
    std::time_t localTime = status.st_mtime;

    if (!connection.Send(name.data(), static_cast<int>(name.size())) || !connection.Receive()) {
        connection.Close();
        return 1;
    }
    std::printf("\n");

    std::int32_t receiverTime = GetInt32(connection.m_reply);
    PrintUtc("Last file modify time on VTX-9: %d:%d:%d %d.%d.%d\n", receiverTime);
    PrintUtc("Last file modify time on PC: %d:%d:%d %d.%d.%d\n", localTime);

    unsigned char stored[kDigestSize] = {};
    unsigned char computed[kDigestSize] = {};
    bool haveStored = ReadStoredDigest(path, stored) == 1;
    // The digest is taken from the file that is open, the one that will be sent, even if
    // the path names another file by now. A file that cannot be read has no digest: it
    // counts as changed and gets no side file.
    bool haveComputed = DigestToEnd(file.get(), computed) == 0;
    std::rewind(file.get());

    bool storeDigest = false;
    if (g_forceUpload == 1) {
        storeDigest = true;
    } else if (receiverTime == kNeverSeen) {
        storeDigest = false;
    } else if (static_cast<long long>(receiverTime) >= static_cast<long long>(localTime)) {
        std::printf("File up to date. No need to upload file %s\n", name.c_str());
        connection.Close();
        return 0;
    } else if (haveStored && haveComputed && std::memcmp(stored, computed, kDigestSize) == 0) {
        std::printf("File %s was not changed since last time.\n", path);
        connection.Close();
        return 0;
    } else {
        storeDigest = true;
    }

    int result = Transfer(connection, file.get(), name, fileSize);
    // The digest is kept only once the receiver has confirmed the whole file, so a failed
    // transfer never makes the next run skip it.
    if (result == 0 && storeDigest && haveComputed) WriteStoredDigest(path, computed);
    file.reset();
    connection.Close();
    return result;
}

// A side file that is not a regular file (a FIFO, a device) counts as one that cannot be
// opened, so that it never holds up the run.
int ReadStoredDigest(const char* path, unsigned char digest[kDigestSize]) {
    struct stat status {};
    File side = OpenRegularForReading(SideFileName(path).c_str(), status);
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
