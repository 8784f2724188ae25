// Image reading through srecord. srecord reports a bad file through its "quit"
// object, which here turns the message into an exception instead of ending the process.
#include "image.h"

#include <srecord/input/file/binary.h>
#include <srecord/input/file/intel.h>
#include <srecord/quit.h>
#include <srecord/record.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "failure.h"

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

struct ReadError {
    std::string message;
};

// srecord's error sink: keeps the message and unwinds out of the reader.
class ThrowingQuit : public srecord::quit {
public:
    void message_v(const char* format, va_list args) override {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        m_message = text;
    }
    void exit(int) override { throw ReadError{m_message}; }

private:
    std::string m_message;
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

}  // namespace

ImageFormat ParseImageFormat(const std::string& name) {
    if (name == "ihex") return ImageFormat::IntelHex;
    if (name == "srec") return ImageFormat::SRecord;
    if (name == "bin") return ImageFormat::Binary;
    return ImageFormat::Auto;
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

ImageFormat DetectImageFormat(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char head[4096];
    file.read(head, sizeof head);
    const std::streamsize size = file.gcount();
    std::streamsize at = 0;
    while (at < size && std::isspace(static_cast<unsigned char>(head[at]))) ++at;
    if (at + 1 >= size) return ImageFormat::Binary;
    ImageFormat guess;
    if (head[at] == ':')
        guess = ImageFormat::IntelHex;
    else if (head[at] == 'S' && head[at + 1] >= '0' && head[at + 1] <= '9')
        guess = ImageFormat::SRecord;
    else
        return ImageFormat::Binary;
    // A text format holds nothing but its record characters; anything else is data.
    for (std::streamsize i = at; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(head[i]);
        if (!std::isxdigit(c) && !std::isspace(c) && c != ':' && c != 'S')
            return ImageFormat::Binary;
    }
    return guess;
}

Image LoadImage(const std::string& path, ImageFormat format) {
    {
        std::ifstream probe(path, std::ios::binary);
        if (!probe) {
            const int error = errno;
            throw Failure(EX_NOINPUT,
                          path + ": " + (error ? std::strerror(error) : "cannot be opened"));
        }
    }
    Image image;
    image.path = path;
    image.format = format == ImageFormat::Auto ? DetectImageFormat(path) : format;
    ThrowingQuit quit;
    try {
        srecord::input_file::pointer reader = OpenReader(path, image.format);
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
                    std::snprintf(text, sizeof text,
                                  "gives address 0x%X twice with different values", address);
                    throw ReadError{text};
                }
            }
        }
    } catch (const ReadError& error) {
        // srecord names the file itself; keep only where and what.
        std::string cause = error.message;
        if (cause.compare(0, path.size() + 2, path + ": ") == 0) cause.erase(0, path.size() + 2);
        throw Failure(EX_DATAERR, path + ": not a valid " +
                                      std::string(ImageFormatName(image.format)) +
                                      " image: " + cause);
    }
    return image;
}

}  // namespace cli
