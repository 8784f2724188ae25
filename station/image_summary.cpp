// The summary of an image: ranges, pages, digests.
#include "station/image_summary.h"

#include <cstdio>

namespace station {

// Builds an image's JSON summary from its memory runs; ImageSummary calls on the page list and the
// CRC text here.
std::vector<uint32_t> PagesOf(const Image& image, uint32_t pageSize) {
    std::vector<uint32_t> pages;
    for (const vtx::MemoryRun& run : image.bytes.runs) {
        // The last byte's address is inclusive: 32 bytes at 0x1F0 end at 0x20F, touching pages 1
        // and 2 of 256 bytes.
        const uint64_t last = run.address + run.bytes.size() - 1;
        // Comparing with only the last page drops duplicates where runs share a page, which relies
        // on runs in ascending address order.
        for (uint64_t page = run.address / pageSize; page <= last / pageSize; ++page)
            if (pages.empty() || pages.back() < page) pages.push_back(static_cast<uint32_t>(page));
    }
    return pages;
}

std::string Crc32Text(const Image& image) {
    char crc[16];
    // Zero-padded, so 0x1a2b gives "00001a2b".
    std::snprintf(crc, sizeof crc, "%08x", image.crc32);
    return crc;
}

nlohmann::json ImageSummary(const Image& image, int pageSize) {
    nlohmann::json ranges = nlohmann::json::array();
    for (const vtx::MemoryRun& run : image.bytes.runs)
        ranges.push_back({run.address, run.address + static_cast<uint32_t>(run.bytes.size() - 1)});
    nlohmann::json object{{"image", image.path},         {"format", ImageFormatToken(image.format)},
                          {"fileBytes", image.fileSize}, {"dataBytes", image.bytes.size()},
                          {"end", image.End()},          {"ranges", ranges},
                          {"sha256", image.sha256},      {"crc32", Crc32Text(image)}};
    // Keeps zero from becoming a divisor in PagesOf, and a negative size from turning into a huge
    // unsigned one.
    if (pageSize > 0) {
        object["pageSize"] = pageSize;
        object["pages"] = PagesOf(image, static_cast<uint32_t>(pageSize));
    }
    return object;
}

}  // namespace station
