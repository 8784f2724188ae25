// Image reading. The file is opened without blocking and read in pieces once it is
// known to be a regular file of a plausible size: each piece goes into the checksums
// and, for a binary file, into the image; text formats are checked line by line here
// (srecord would skip a line it does not understand with a mere warning), then read
// through srecord, whose complaints, warnings included, become errors.
#include "station/image.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <srecord/input/file/binary.h>
#include <srecord/input/file/intel.h>
#include <srecord/quit.h>
#include <srecord/record.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "station/failure.h"
#include "station/outcome.h"
#include "station/text.h"

// Debian's libsrecord-dev installs no header for the S-record reader, although the
// library exports it; this is its factory as the library declares it.
namespace srecord {
class input_file_motorola {
public:
    static input_file::pointer create(const std::string& file_name);
};
}  // namespace srecord

namespace station {
namespace {

// The largest memories the protocol can describe: 65535 pages of 65535 bytes of
// flash, 65535 bytes of EEPROM. A text record spends at most 16 characters per byte.
constexpr uint64_t kMaxFlash = 65535ull * 65535ull;
constexpr uint64_t kMaxEeprom = 65535;
constexpr uint64_t kTextPerByte = 16;
// The longest record line: 255 data bytes in hex with address, type and checksum is
// about 520 characters; trailing white space aside, a longer line is no record.
constexpr size_t kLongestLine = 1024;
constexpr size_t kHeadSize = 65536;     // what the format is told from
constexpr size_t kPieceSize = 1 << 20;  // what is read at a time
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

// The CRC-32 register after count more bytes.
uint32_t Crc32Update(uint32_t crc, const char* data, size_t count) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> entries{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit)
                value = (value >> 1) ^ (0xEDB88320u & (0u - (value & 1u)));
            entries[i] = value;
        }
        return entries;
    }();
    for (size_t i = 0; i < count; ++i)
        crc = (crc >> 8) ^ table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFFu];
    return crc;
}

// A file descriptor closed with its owner.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) close(m_fd);
    }
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

Failure DataError(const std::string& path, const std::string& what) {
    return Failure(EX_DATAERR, path + ": " + what, "badImage");
}

Fd OpenRegularFile(const std::string& path, uint64_t& size) {
    Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) throw Failure(EX_NOINPUT, path + ": " + std::strerror(errno), "noImage");
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw Failure(EX_NOINPUT, path + ": not a regular file", "noImage");
    size = static_cast<uint64_t>(st.st_size);
    return Fd(fd.release());
}

// Up to count bytes from where the file is; fewer only at its end.
size_t ReadSome(const Fd& fd, const std::string& path, char* into, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = read(fd.get(), into + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure(EX_NOINPUT, path + ": " + std::strerror(errno), "noImage");
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Refuses, before the file is read, a file larger than any memory of its kind could
// need in its format.
void CheckFileSize(const std::string& path, uint64_t size, bool text, Memory memory) {
    const uint64_t bytes = memory == Memory::Flash ? kMaxFlash : kMaxEeprom;
    if (size <= (text ? bytes * kTextPerByte : bytes)) return;
    throw DataError(
        path, "larger than any " + std::string(memory == Memory::Flash ? "flash" : "EEPROM") +
                  " of the protocol (" + std::to_string(bytes) + " bytes" +
                  (text ? ", at most " + std::to_string(kTextPerByte) + " characters of text each"
                        : std::string()) +
                  "); not read");
}

// Text: no NUL and no control character but white space in its first 64 KiB.
bool LooksLikeText(const std::string& content) {
    const size_t end = std::min<size_t>(content.size(), kHeadSize);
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

ImageFormat DetectImageFormat(const std::string& path, const std::string& head,
                              const std::string& formatOption) {
    const size_t at = TextStart(head);
    if (at < head.size() && head[at] == ':') return ImageFormat::IntelHex;
    if (at + 1 < head.size() && (head[at] == 'S' || head[at] == 's') &&
        std::isdigit(static_cast<unsigned char>(head[at + 1])))
        return ImageFormat::SRecord;
    if (!LooksLikeText(head)) return ImageFormat::Binary;
    throw DataError(path,
                    "text, but neither Intel HEX (':' records) nor S-record ('S0'..'S9' "
                    "records); give " +
                        formatOption + " bin to write it as raw binary");
}

namespace {

// Checks every line of a text image as it is read, piece by piece: a record of the
// format and nothing else (blank lines aside), and an end record last. Throws naming
// the line.
class RecordChecker {
public:
    RecordChecker(const std::string& path, ImageFormat format)
        : m_path(path), m_hex(format == ImageFormat::IntelHex), m_name(ImageFormatName(format)) {}

    void Feed(const char* data, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (data[i] == '\n') {
                EndLine();
                continue;
            }
            if (m_line.size() > kLongestLine && !std::isspace(static_cast<unsigned char>(data[i])))
                throw DataError(m_path, Where() + "too long for a " + m_name + " record");
            m_line += data[i];
        }
    }

    // Whether a lower-case record was seen (srecord reads upper case only).
    bool LowerCase() const { return m_lowerCase; }

    void Finish() {
        EndLine();
        if (!m_ended)
            throw DataError(m_path, std::string("no end record (") +
                                        (m_hex ? "type 01" : "S7, S8 or S9") +
                                        "): the file is truncated or incomplete");
    }

private:
    std::string Where() const { return "line " + std::to_string(m_number + 1) + ": "; }

    void EndLine() {
        std::string line;
        line.swap(m_line);
        const std::string where = Where();
        ++m_number;
        if (m_number == 1 && line.compare(0, 3, kBom) == 0) line.erase(0, 3);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        if (line.empty()) return;
        if (m_ended)
            throw DataError(m_path, where + "more after the end record of the " + m_name + " file");
        const bool lead = m_hex ? line[0] == ':'
                                : line.size() > 1 && (line[0] == 'S' || line[0] == 's') &&
                                      std::isdigit(static_cast<unsigned char>(line[1]));
        bool digits = lead;
        for (size_t i = m_hex ? 1 : 2; digits && i < line.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(line[i]);
            digits = std::isxdigit(c) != 0;
            if (std::islower(c)) m_lowerCase = true;
        }
        if (!digits) throw DataError(m_path, where + "not a valid " + m_name + " record");
        if (line[0] == 's') m_lowerCase = true;
        m_ended = m_hex ? line.size() >= 9 && line.compare(7, 2, "01") == 0
                        : line[1] == '7' || line[1] == '8' || line[1] == '9';
    }

    const std::string& m_path;
    const bool m_hex;
    const std::string m_name;
    std::string m_line;
    size_t m_number = 0;
    bool m_ended = false;
    bool m_lowerCase = false;
};

// A temporary copy of a text image without its byte-order mark and in upper case, for
// srecord, which reads neither.
class UpperCaseCopy {
public:
    UpperCaseCopy(const std::string& source, size_t from) {
        char name[] = "/tmp/telvaro-image.XXXXXX";
        Fd fd(mkstemp(name));
        if (fd.get() < 0) throw Failure(EX_IOERR, "cannot make a temporary file");
        m_path = name;
        std::ifstream in(source, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(from));
        std::ofstream out(m_path, std::ios::binary);
        std::vector<char> piece(kPieceSize);
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount()) {
            const size_t got = static_cast<size_t>(in.gcount());
            std::transform(
                piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got), piece.begin(),
                [](char c) {
                    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                });
            out.write(piece.data(), static_cast<std::streamsize>(got));
        }
        if (!out.flush()) throw Failure(EX_IOERR, "cannot write a temporary file");
    }
    ~UpperCaseCopy() { unlink(m_path.c_str()); }
    UpperCaseCopy(const UpperCaseCopy&) = delete;
    UpperCaseCopy& operator=(const UpperCaseCopy&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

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

std::string TwiceMessage(uint64_t address) {
    char text[96];
    std::snprintf(text, sizeof text, "gives address 0x%llX twice with different values",
                  static_cast<unsigned long long>(address));
    return text;
}

// Appends length bytes at address: to the last run when they follow it.
void AddBytes(vtx::MemoryImage& runs, uint32_t address, const unsigned char* data, size_t length) {
    if (runs.empty() || uint64_t{runs.back().address} + runs.back().bytes.size() != address)
        runs.push_back({address, {}});
    std::vector<uint8_t>& bytes = runs.back().bytes;
    bytes.insert(bytes.end(), data, data + length);
}

// Sorts the runs and joins those that overlap or touch; an address given twice must
// have one value.
void Normalize(vtx::MemoryImage& runs) {
    std::stable_sort(
        runs.begin(), runs.end(),
        [](const vtx::MemoryRun& a, const vtx::MemoryRun& b) { return a.address < b.address; });
    vtx::MemoryImage joined;
    for (vtx::MemoryRun& run : runs) {
        if (joined.empty() ||
            uint64_t{joined.back().address} + joined.back().bytes.size() < run.address) {
            joined.push_back(std::move(run));
            continue;
        }
        std::vector<uint8_t>& last = joined.back().bytes;
        const size_t offset = run.address - joined.back().address;
        const size_t overlap = std::min(last.size() - offset, run.bytes.size());
        for (size_t i = 0; i < overlap; ++i)
            if (last[offset + i] != run.bytes[i]) throw ReadError{TwiceMessage(run.address + i)};
        last.insert(last.end(), run.bytes.begin() + static_cast<std::ptrdiff_t>(overlap),
                    run.bytes.end());
    }
    runs = std::move(joined);
}

void ReadRecords(const std::string& readPath, Image& image) {
    ThrowingQuit quit;
    srecord::input_file::pointer reader = OpenReader(readPath, image.format);
    reader->set_quit(quit);
    srecord::record record;
    vtx::MemoryImage& runs = image.bytes.runs;
    bool ordered = true;
    while (reader->read(record)) {
        if (record.get_type() != srecord::record::type_data) continue;
        const uint32_t address = record.get_address();
        if (!runs.empty() && address < uint64_t{runs.back().address} + runs.back().bytes.size())
            ordered = false;
        AddBytes(runs, address, record.get_data(), record.get_length());
    }
    if (!ordered) Normalize(runs);
}

// The checksums of a file as it is read.
class FileDigest {
public:
    FileDigest() : m_context(EVP_MD_CTX_new()) {
        if (!m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1)
            throw Failure(EX_SOFTWARE, "SHA-256 is not available");
    }
    void Add(const char* data, size_t count) {
        EVP_DigestUpdate(m_context.get(), data, count);
        m_crc = Crc32Update(m_crc, data, count);
    }
    void Finish(Image& image) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_context.get(), digest, &length);
        image.sha256 = Hex(digest, length);
        image.crc32 = ~m_crc;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> m_context;
    uint32_t m_crc = 0xFFFFFFFFu;
};

// Reads the rest of the file after head: into the checksums, and into the image
// (binary) or through the record checker (text).
void ReadBody(const Fd& fd, const std::string& head, uint64_t size, Image& image,
              FileDigest& digest, RecordChecker* checker) {
    std::vector<uint8_t>* data = nullptr;
    if (!checker) {
        image.bytes.runs.push_back({0, {}});
        data = &image.bytes.runs.back().bytes;
        data->reserve(static_cast<size_t>(size));
    }
    std::vector<char> piece(kPieceSize);
    const auto take = [&](const char* bytes, size_t count) {
        digest.Add(bytes, count);
        image.fileSize += count;
        if (checker)
            checker->Feed(bytes, count);
        else
            data->insert(data->end(), bytes, bytes + count);
    };
    take(head.data(), head.size());
    for (;;) {
        const size_t got = ReadSome(fd, image.path, piece.data(), piece.size());
        take(piece.data(), got);
        if (got < piece.size()) break;
    }
}

}  // namespace

ImageBytes::operator std::map<uint32_t, uint8_t>() const {
    std::map<uint32_t, uint8_t> bytes;
    for (const auto& [address, value] : *this) bytes.emplace_hint(bytes.end(), address, value);
    return bytes;
}

size_t ImageBytes::size() const {
    size_t count = 0;
    for (const vtx::MemoryRun& run : runs) count += run.bytes.size();
    return count;
}

vtx::MemoryImage ToMemoryImage(const Image& image) { return image.bytes.runs; }

uint32_t Crc32(const std::string& data) {
    return ~Crc32Update(0xFFFFFFFFu, data.data(), data.size());
}

Image LoadImage(const std::string& path, ImageFormat format, Memory memory,
                const std::string& formatOption) {
    uint64_t size = 0;
    const Fd fd = OpenRegularFile(path, size);
    std::string head(kHeadSize, '\0');
    head.resize(ReadSome(fd, path, &head[0], head.size()));
    if (head.empty()) throw DataError(path, "holds no data: nothing to write");
    Image image;
    image.path = path;
    image.format =
        format == ImageFormat::Auto ? DetectImageFormat(path, head, formatOption) : format;
    const bool text = image.format != ImageFormat::Binary;
    CheckFileSize(path, size, text, memory);
    FileDigest digest;
    std::unique_ptr<RecordChecker> checker;
    if (text) checker = std::make_unique<RecordChecker>(path, image.format);
    ReadBody(fd, head, size, image, digest, checker.get());
    digest.Finish(image);
    if (!text) {
        CheckFileSize(path, image.fileSize, false, memory);  // it may have grown
        return image;
    }
    checker->Finish();
    // srecord reads a path, upper case only and without a byte-order mark.
    const bool bom = head.compare(0, 3, kBom) == 0;
    std::unique_ptr<UpperCaseCopy> copy;
    if (bom || checker->LowerCase()) copy = std::make_unique<UpperCaseCopy>(path, bom ? 3 : 0);
    const std::string& readPath = copy ? copy->path() : path;
    try {
        ReadRecords(readPath, image);
    } catch (const ReadError& error) {
        // srecord names the file itself; keep only where and what.
        std::string cause = error.message;
        const std::string named = readPath + ": ";
        if (cause.compare(0, named.size(), named) == 0) cause.erase(0, named.size());
        throw DataError(
            path, "not a valid " + std::string(ImageFormatName(image.format)) + " image: " + cause);
    }
    if (image.bytes.empty()) throw DataError(path, "holds no data: nothing to write");
    return image;
}

}  // namespace station
