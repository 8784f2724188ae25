// info: the device's information record as a hex and text dump.
#include <cctype>
#include <cstdio>

#include "commands.h"
#include "line.h"
#include "output.h"

namespace cli {
namespace {

// Queries one device for its information record on each port and shows only the bytes that
// arrived, as JSON or as a dump. The reply's length drives the output: it bounds the dump, marks a
// record as short and decides whether the status byte can be reported.
constexpr size_t kStatusByte = 36;

void PrintDump(const unsigned char* bytes, size_t count) {
    for (size_t row = 0; row < count; row += 16) {
        std::string hex, text;
        char digits[4];
        // Runs to a full 16 columns even past the end, so the text column stays aligned: with 20
        // bytes, the second row has 4 values and 12 blanks.
        for (size_t i = row; i < row + 16; ++i) {
            if (i < count) {
                std::snprintf(digits, sizeof digits, "%02x ", bytes[i]);
                hex += digits;
                text += std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
            } else {
                hex += "   ";
            }
        }
        std::printf("  %02zx  %s |%s|\n", row, hex.c_str(), text.c_str());
    }
}

int InfoOn(const GlobalOptions& options, int address, const std::string& port,
           bool labelled) {
    Line line(port, options.via, options.trace, labelled);
    line.UseRelayPath();
    RP_GETINFO info{};
    if (!line.device().GetInfo(address, &info)) line.FailExchange(address, "information query");
    // The cap at the record's size keeps the dump inside info if the reply was longer.
    line.FlushTrace();
    // A device may send less than the whole record: only what it sent is shown.
    const size_t length = std::min<size_t>(line.device().LastReplyLength(), sizeof info);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
    // Offsets count from 0, so the status needs at least 37 bytes; with 36, JSON gets null instead
    // of a value the device never sent.
    const bool hasStatus = length > kStatusByte;
    if (options.json) {
        PrintJson({{"address", address},
                   {"via", options.via},
                   {"record", Hex(bytes, length)},
                   {"length", length},
                   {"short", length < sizeof info},
                   {"status", hasStatus ? nlohmann::json(info.status) : nlohmann::json()}});
        return 0;
    }
    if (length < sizeof info)
        std::printf("device %d%s: short information record (%zu of %zu bytes)\n", address,
                    line.ViaText().c_str(), length, sizeof info);
    else
        std::printf("device %d%s: information record (%zu bytes)\n", address,
                    line.ViaText().c_str(), sizeof info);
    PrintDump(bytes, length);
    if (hasStatus)
        std::printf("  status (byte 36): 0x%02x (%d)\n", info.status, info.status);
    else
        std::printf("  status (byte 36): not sent\n");
    return 0;
}

}  // namespace

int RunInfo(const GlobalOptions& options, int address) {
    return OnEachPort(options, [&](const std::string& port, bool labelled) {
        return InfoOn(options, address, port, labelled);
    });
}

}  // namespace cli
