// Firmware images for the program command: Intel HEX, Motorola S-record or raw
// binary, read through srecord, as a sparse map of byte addresses.
#pragma once

#include <vtx/programmer.h>

#include <cstdint>
#include <map>
#include <string>

namespace cli {

enum class ImageFormat { Auto, IntelHex, SRecord, Binary };

// The memory an image is for; it bounds the file's size.
enum class Memory { Flash, Eeprom };

// "auto", "ihex", "srec" or "bin".
ImageFormat ParseImageFormat(const std::string& name);
// The --format token of a format ("ihex", ...).
const char* ImageFormatToken(ImageFormat format);
// Its name for people ("Intel HEX", ...).
const char* ImageFormatName(ImageFormat format);

struct Image {
    std::string path;
    ImageFormat format = ImageFormat::Binary;  // the format it was read as
    std::map<uint32_t, uint8_t> bytes;         // address -> value, only the bytes given
    // Of the file as read: its size, SHA-256 (hex) and CRC-32 (as crc32(1) prints it).
    size_t fileSize = 0;
    std::string sha256;
    uint32_t crc32 = 0;
    // One past the highest address given; 0 for an empty image.
    uint64_t End() const { return bytes.empty() ? 0 : uint64_t{bytes.rbegin()->first} + 1; }
};

// The format that content shows: Intel HEX when it starts with ':' and S-record when
// it starts with S0..S9 (after an optional byte-order mark and white space), binary
// when it is plainly not text. Throws Failure (EX_DATAERR) for other text.
ImageFormat DetectImageFormat(const std::string& path, const std::string& content);

// Reads path as format (Auto: by content). Throws Failure: EX_NOINPUT when the file
// cannot be opened or is not a regular file; EX_DATAERR when it is larger than any
// such memory of the protocol, has a defect in any record (naming the line), lacks
// its end record, holds no data, or gives one address two different values.
Image LoadImage(const std::string& path, ImageFormat format, Memory memory);

// The image's bytes as the programming engine takes them.
vtx::MemoryImage ToMemoryImage(const Image& image);

// The CRC-32 of IEEE 802.3 (as zlib and crc32(1) compute it).
uint32_t Crc32(const std::string& data);

}  // namespace cli
