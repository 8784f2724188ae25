// image: an image file as program reads it, without a device: its address ranges,
// size, the pages it touches for a page size, and its SHA-256 and CRC-32.
#include <cstdio>
#include <set>
#include <vector>

#include "commands.h"
#include "image.h"
#include "output.h"

namespace cli {
namespace {

struct Range {
    uint32_t first, last;
};

std::vector<Range> RangesOf(const Image& image) {
    std::vector<Range> ranges;
    for (const auto& [address, value] : image.bytes) {
        (void)value;
        if (!ranges.empty() && ranges.back().last + 1 == address)
            ranges.back().last = address;
        else
            ranges.push_back({address, address});
    }
    return ranges;
}

}  // namespace

int RunImage(const GlobalOptions& options, const ImageOptions& request) {
    // Read as a flash image: the largest memory of the protocol bounds it.
    const Image image = LoadImage(request.path, ParseImageFormat(request.format), Memory::Flash);
    const std::vector<Range> ranges = RangesOf(image);
    std::set<uint32_t> pages;
    if (request.pageSize > 0)
        for (const auto& [address, value] : image.bytes) {
            (void)value;
            pages.insert(address / static_cast<uint32_t>(request.pageSize));
        }
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", image.crc32);
    if (options.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const Range& range : ranges) list.push_back({range.first, range.last});
        nlohmann::json object{
            {"image", image.path},         {"format", ImageFormatToken(image.format)},
            {"fileBytes", image.fileSize}, {"dataBytes", image.bytes.size()},
            {"end", image.End()},          {"ranges", list},
            {"sha256", image.sha256},      {"crc32", crc}};
        if (request.pageSize > 0) {
            object["pageSize"] = request.pageSize;
            object["pages"] = std::vector<uint32_t>(pages.begin(), pages.end());
        }
        PrintJson(object);
        return 0;
    }
    std::printf("%s: %s, %zu data bytes in %zu range%s (file %zu bytes)\n", image.path.c_str(),
                ImageFormatName(image.format), image.bytes.size(), ranges.size(),
                ranges.size() == 1 ? "" : "s", image.fileSize);
    for (const Range& range : ranges)
        std::printf("  0x%06X-0x%06X  %u bytes\n", range.first, range.last,
                    range.last - range.first + 1);
    if (request.pageSize > 0)
        std::printf("  touches %zu page%s of %d bytes (the highest: %u)\n", pages.size(),
                    pages.size() == 1 ? "" : "s", request.pageSize, *pages.rbegin());
    std::printf("  SHA-256 %s\n  CRC-32  %s\n", image.sha256.c_str(), crc);
    return 0;
}

}  // namespace cli
