// An image's summary as `image --json` gives it: the same object for the tool and the
// console.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "station/image.h"

namespace station {

// The pages of pageSize that the image's bytes touch, in order.
std::vector<uint32_t> PagesOf(const Image& image, uint32_t pageSize);
// Its CRC-32 as 8 hex digits.
std::string Crc32Text(const Image& image);
// { "image", "format", "fileBytes", "dataBytes", "end", "ranges", "sha256", "crc32",
// and with a pageSize above 0 "pageSize", "pages" }.
nlohmann::json ImageSummary(const Image& image, int pageSize);

}  // namespace station
