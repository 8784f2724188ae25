// image: an image file as program reads it, without a device: its address ranges,
// size, the pages it touches for a page size, and its SHA-256 and CRC-32.
#include <cstdio>
#include <vector>

#include "commands.h"
#include "output.h"
#include "station/image.h"
#include "station/image_summary.h"

namespace cli {
using namespace station;
namespace {

struct Range {
    uint32_t first, last;
};

// The image's runs are its ranges: sorted, apart.
std::vector<Range> RangesOf(const Image& image) {
    std::vector<Range> ranges;
    for (const vtx::MemoryRun& run : image.bytes.runs)
        ranges.push_back({run.address, run.address + static_cast<uint32_t>(run.bytes.size() - 1)});
    return ranges;
}

}  // namespace

int RunImage(const GlobalOptions& options, const ImageOptions& request) {
    // Read as a flash image: the largest memory of the protocol bounds it.
    const Image image = LoadImage(request.path, ParseImageFormat(request.format), Memory::Flash);
    const std::vector<Range> ranges = RangesOf(image);
    if (options.json) {
        PrintJson(ImageSummary(image, request.pageSize));
        return 0;
    }
    const std::vector<uint32_t> pages =
        request.pageSize > 0 ? PagesOf(image, static_cast<uint32_t>(request.pageSize))
                             : std::vector<uint32_t>();
    const size_t dataBytes = image.bytes.size();
    const std::string crc = Crc32Text(image);
    std::printf("%s: %s, %zu data bytes in %zu range%s (file %zu bytes)\n", image.path.c_str(),
                ImageFormatName(image.format), dataBytes, ranges.size(),
                ranges.size() == 1 ? "" : "s", image.fileSize);
    for (const Range& range : ranges)
        std::printf("  0x%06X-0x%06X  %u bytes\n", range.first, range.last,
                    range.last - range.first + 1);
    if (request.pageSize > 0)
        std::printf("  touches %zu page%s of %d bytes (the highest: %u)\n", pages.size(),
                    pages.size() == 1 ? "" : "s", request.pageSize, pages.back());
    std::printf("  SHA-256 %s\n  CRC-32  %s\n", image.sha256.c_str(), crc.c_str());
    return 0;
}

}  // namespace cli
