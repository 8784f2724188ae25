// Firmware images for the program command: Intel HEX, Motorola S-record or raw
// binary, read through srecord, as runs of consecutive bytes.
#pragma once

#include <vtx/programmer.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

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

// The bytes of an image: runs of consecutive addresses, sorted by address, neither
// overlapping nor touching, so that an image costs about one byte of memory per byte
// it gives. Byte-wise callers may walk it as (address, value) pairs.
class ImageBytes {
public:
    vtx::MemoryImage runs;

    size_t size() const;  // the bytes given
    bool empty() const { return runs.empty(); }

    class const_iterator {
    public:
        using value_type = std::pair<uint32_t, uint8_t>;
        const_iterator(const vtx::MemoryImage* runs, size_t run, size_t at)
            : m_runs(runs), m_run(run), m_at(at) {}
        value_type operator*() const {
            const vtx::MemoryRun& run = (*m_runs)[m_run];
            return {run.address + static_cast<uint32_t>(m_at), run.bytes[m_at]};
        }
        const_iterator& operator++() {
            if (++m_at == (*m_runs)[m_run].bytes.size()) ++m_run, m_at = 0;
            return *this;
        }
        bool operator!=(const const_iterator& other) const {
            return m_run != other.m_run || m_at != other.m_at;
        }

    private:
        const vtx::MemoryImage* m_runs;
        size_t m_run, m_at;
    };
    const_iterator begin() const { return {&runs, 0, 0}; }
    const_iterator end() const { return {&runs, runs.size(), 0}; }
    // One entry per byte: for small images (an EEPROM's) only.
    operator std::map<uint32_t, uint8_t>() const;
};

struct Image {
    std::string path;
    ImageFormat format = ImageFormat::Binary;  // the format it was read as
    ImageBytes bytes;                          // only the bytes given
    // Of the file as read: its size, SHA-256 (hex) and CRC-32 (as crc32(1) prints it).
    size_t fileSize = 0;
    std::string sha256;
    uint32_t crc32 = 0;
    // One past the highest address given; 0 for an empty image.
    uint64_t End() const { return vtx::ImageEnd(bytes.runs); }
};

// The image as the programming engine takes it.
vtx::MemoryImage ToMemoryImage(const Image& image);

// The format that the start of a file shows: Intel HEX when it starts with ':' and
// S-record when it starts with S0..S9 or s0..s9 (after an optional byte-order mark and
// white space), binary when it is plainly not text. Throws Failure (EX_DATAERR) for
// other text, naming formatOption ("--format") as the way to read it as binary.
ImageFormat DetectImageFormat(const std::string& path, const std::string& head,
                              const std::string& formatOption);

// Reads path as format (Auto: by content; formatOption names the option that sets it).
// The file is read in pieces, never whole. Throws Failure: EX_NOINPUT when the file
// cannot be opened or is not a regular file; EX_DATAERR, before it is read, when it is
// larger than any such memory of the protocol could need, and when it has a defect in
// any record (naming the line), lacks its end record, holds no data, or gives one
// address two different values.
Image LoadImage(const std::string& path, ImageFormat format, Memory memory,
                const std::string& formatOption = "--format");


// The CRC-32 of IEEE 802.3 (as zlib and crc32(1) compute it).
uint32_t Crc32(const std::string& data);

}  // namespace cli
