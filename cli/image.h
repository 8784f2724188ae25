// Firmware images for the program command: Intel HEX, Motorola S-record or raw
// binary, read through srecord, as a sparse map of byte addresses.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace cli {

enum class ImageFormat { Auto, IntelHex, SRecord, Binary };

// "auto", "ihex", "srec" or "bin".
ImageFormat ParseImageFormat(const std::string& name);
const char* ImageFormatName(ImageFormat format);

struct Image {
    std::string path;
    ImageFormat format = ImageFormat::Binary;  // the format it was read as
    std::map<uint32_t, uint8_t> bytes;         // address -> value, only the bytes given
    // One past the highest address given; 0 for an empty image.
    uint64_t End() const { return bytes.empty() ? 0 : uint64_t{bytes.rbegin()->first} + 1; }
};

// The format a file's content shows: Intel HEX (":" records), S-record ("S0".."S9"
// records), else binary.
ImageFormat DetectImageFormat(const std::string& path);

// Reads path as format (Auto: by content). Throws Failure: EX_NOINPUT when the file
// cannot be opened, EX_DATAERR when it cannot be read as the format or gives one
// address two different values.
Image LoadImage(const std::string& path, ImageFormat format);

}  // namespace cli
