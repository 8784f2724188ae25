// Image reading. The file is opened without blocking and read whole once it is known
// to be a regular file of a plausible size; text formats are checked line by line
// here (srecord would skip a line it does not understand with a mere warning), then
// read through srecord, whose complaints, warnings included, become errors.
#include "image.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <srecord/input/file/binary.h>
#include <srecord/input/file/intel.h>
#include <srecord/quit.h>
#include <srecord/record.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "failure.h"
#include "output.h"

// Debian's libsrecord-dev installs no header for the S-record reader, although the
// library exports it; this is its factory as the library declares it.
namespace srecord {
class input_file_motorola {
public:
    static input_file::pointer create(const std::string& file_name);
};
}  // namespace srecord

namespace cli {
namespace {

// The largest memories the protocol can describe: 65535 pages of 65535 bytes of
// flash, 65535 bytes of EEPROM. A text record spends at most 16 characters per byte.
constexpr uint64_t kMaxFlash = 65535ull * 65535ull;
constexpr uint64_t kMaxEeprom = 65535;
constexpr uint64_t kTextPerByte = 16;
const char kBom[] = "\xEF\xBB\xBF";

struct ReadError {
    std::string message;
};

// srecord's error sink: keeps the message and unwinds out of the reader; a warning
// (a skipped line, say) is a defect too.
class ThrowingQuit : public srecord::quit {
public:
    void message_v(const char* format, va_list args) override {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        m_message = text;
    }
    void warning_v(const char* format, va_list args) override {
        message_v(format, args);
        throw ReadError{m_message};
    }
    void exit(int) override { throw ReadError{m_message}; }

private:
    std::string m_message;
};

// A file descriptor closed with its owner.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// A temporary file removed with its owner.
class TempFile {
public:
    explicit TempFile(const std::string& content) {
        char name[] = "/tmp/telvaro-image.XXXXXX";
        Fd fd(mkstemp(name));
        if (fd.get() < 0) throw Failure(EX_IOERR, "cannot make a temporary file");
        m_path = name;
        std::ofstream(m_path, std::ios::binary) << content;
    }
    ~TempFile() { unlink(m_path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

Failure DataError(const std::string& path, const std::string& what) {
    return Failure(EX_DATAERR, path + ": " + what, "badImage");
}

std::string ReadRegularFile(const std::string& path, Memory memory) {
    Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) throw Failure(EX_NOINPUT, path + ": " + std::strerror(errno), "noImage");
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw Failure(EX_NOINPUT, path + ": not a regular file", "noImage");
    const uint64_t bytes = memory == Memory::Flash ? kMaxFlash : kMaxEeprom;
    if (static_cast<uint64_t>(st.st_size) > bytes * kTextPerByte)
        throw DataError(path, "larger than any " +
                                  std::string(memory == Memory::Flash ? "flash" : "EEPROM") +
                                  " of the protocol (" + std::to_string(bytes) + " bytes)");
    std::string content(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = read(fd.get(), &content[done], content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure(EX_NOINPUT, path + ": " + std::strerror(errno), "noImage");
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    content.resize(done);
    return content;
}

// Text: no NUL and no control character but white space in its first 64 KiB.
bool LooksLikeText(const std::string& content) {
    const size_t end = std::min<size_t>(content.size(), 65536);
    for (size_t i = 0; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(content[i]);
        if ((c < 0x20 && !std::isspace(c)) || c == 0x7F) return false;
    }
    return true;
}

size_t TextStart(const std::string& content) {
    size_t at = content.compare(0, 3, kBom) == 0 ? 3 : 0;
    while (at < content.size() && std::isspace(static_cast<unsigned char>(content[at]))) ++at;
    return at;
}

}  // namespace

ImageFormat ParseImageFormat(const std::string& name) {
    if (name == "ihex") return ImageFormat::IntelHex;
    if (name == "srec") return ImageFormat::SRecord;
    if (name == "bin") return ImageFormat::Binary;
    return ImageFormat::Auto;
}

const char* ImageFormatToken(ImageFormat format) {
    switch (format) {
        case ImageFormat::IntelHex:
            return "ihex";
        case ImageFormat::SRecord:
            return "srec";
        case ImageFormat::Binary:
            return "bin";
        default:
            return "auto";
    }
}

const char* ImageFormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::IntelHex:
            return "Intel HEX";
        case ImageFormat::SRecord:
            return "S-record";
        case ImageFormat::Binary:
            return "binary";
        default:
            return "auto";
    }
}

ImageFormat DetectImageFormat(const std::string& path, const std::string& content) {
    const size_t at = TextStart(content);
    if (at < content.size() && content[at] == ':') return ImageFormat::IntelHex;
    if (at + 1 < content.size() && content[at] == 'S' &&
        std::isdigit(static_cast<unsigned char>(content[at + 1])))
        return ImageFormat::SRecord;
    if (!LooksLikeText(content)) return ImageFormat::Binary;
    throw DataError(path,
                    "text, but neither Intel HEX (':' records) nor S-record ('S0'..'S9' "
                    "records); give --format bin to write it as raw binary");
}

namespace {

// Checks every line of a text image: a record of the format and nothing else (blank
// lines aside), and an end record last. Throws naming the line.
void CheckRecords(const std::string& path, const std::string& content, ImageFormat format) {
    const bool hex = format == ImageFormat::IntelHex;
    const char* const name = ImageFormatName(format);
    bool ended = false;
    size_t number = 0;
    size_t start = content.compare(0, 3, kBom) == 0 ? 3 : 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        ++number;
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        if (line.empty()) continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (ended)
            throw DataError(path, where + "more after the end record of the " + name + " file");
        const bool lead = hex ? line[0] == ':'
                              : line.size() > 1 && line[0] == 'S' &&
                                    std::isdigit(static_cast<unsigned char>(line[1]));
        bool digits = lead;
        for (size_t i = hex ? 1 : 2; digits && i < line.size(); ++i)
            digits = std::isxdigit(static_cast<unsigned char>(line[i])) != 0;
        if (!digits) throw DataError(path, where + "not a valid " + std::string(name) + " record");
        ended = hex ? line.size() >= 9 && line.compare(7, 2, "01") == 0
                    : line[1] == '7' || line[1] == '8' || line[1] == '9';
    }
    if (!ended)
        throw DataError(path, std::string("no end record (") + (hex ? "type 01" : "S7, S8 or S9") +
                                  "): the file is truncated or incomplete");
}

srecord::input_file::pointer OpenReader(const std::string& path, ImageFormat format) {
    switch (format) {
        case ImageFormat::IntelHex:
            return srecord::input_file_intel::create(path);
        case ImageFormat::SRecord:
            return srecord::input_file_motorola::create(path);
        default:
            return srecord::input_file_binary::create(path);
    }
}

void ReadRecords(const std::string& readPath, Image& image) {
    ThrowingQuit quit;
    srecord::input_file::pointer reader = OpenReader(readPath, image.format);
    reader->set_quit(quit);
    srecord::record record;
    while (reader->read(record)) {
        if (record.get_type() != srecord::record::type_data) continue;
        for (size_t i = 0; i < record.get_length(); ++i) {
            const uint32_t address = record.get_address() + static_cast<uint32_t>(i);
            const uint8_t value = record.get_data()[i];
            auto [it, added] = image.bytes.emplace(address, value);
            if (!added && it->second != value) {
                char text[96];
                std::snprintf(text, sizeof text, "gives address 0x%X twice with different values",
                              address);
                throw ReadError{text};
            }
        }
    }
}

}  // namespace

uint32_t Crc32(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

Image LoadImage(const std::string& path, ImageFormat format, Memory memory) {
    const std::string content = ReadRegularFile(path, memory);
    if (content.empty()) throw DataError(path, "holds no data: nothing to write");
    Image image;
    image.path = path;
    image.fileSize = content.size();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
    image.sha256 = Hex(digest, sizeof digest);
    image.crc32 = Crc32(content);
    image.format = format == ImageFormat::Auto ? DetectImageFormat(path, content) : format;
    const bool text = image.format != ImageFormat::Binary;
    if (text) CheckRecords(path, content, image.format);
    if (!text && content.size() > (memory == Memory::Flash ? kMaxFlash : kMaxEeprom))
        throw DataError(path, "larger than any memory of its kind in the protocol");
    // srecord reads a path; a copy without the byte-order mark stands in for a file
    // that has one.
    std::unique_ptr<TempFile> copy;
    if (text && content.compare(0, 3, kBom) == 0)
        copy = std::make_unique<TempFile>(content.substr(3));
    try {
        ReadRecords(copy ? copy->path() : path, image);
    } catch (const ReadError& error) {
        // srecord names the file itself; keep only where and what.
        std::string cause = error.message;
        const std::string named = (copy ? copy->path() : path) + ": ";
        if (cause.compare(0, named.size(), named) == 0) cause.erase(0, named.size());
        throw DataError(
            path, "not a valid " + std::string(ImageFormatName(image.format)) + " image: " + cause);
    }
    if (image.bytes.empty()) throw DataError(path, "holds no data: nothing to write");
    return image;
}

vtx::MemoryImage ToMemoryImage(const Image& image) {
    vtx::MemoryImage runs;
    for (const auto& [address, value] : image.bytes) {
        if (runs.empty() || runs.back().address + runs.back().bytes.size() != address)
            runs.push_back({address, {}});
        runs.back().bytes.push_back(value);
    }
    return runs;
}

}  // namespace cli
