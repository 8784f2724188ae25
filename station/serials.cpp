// Serial numbers handed out once: checked against the cap and the spot, spent first.
#include "station/serials.h"

#include <utility>

#include "station/failure.h"
#include "station/outcome.h"

namespace station {
namespace {

constexpr int kLockWaitMs = 2000;

std::optional<uint64_t> Stored(const SerialFile& file) {
    uint64_t next = 0;
    if (!file.Read(next)) return std::nullopt;
    return next;
}

}  // namespace

// Throws Refusal unless the whole run of numbers fits both limits; it changes nothing, so Reserve
// can call it before storing.
void CheckSerials(uint64_t first, size_t count, const SerialSpot& spot, const std::string& suffix) {
    // Subtracting instead of adding keeps the test itself from overflowing. It also keeps first +
    // count, which Reserve stores as the next number, within kMaxSerial.
    if (first > kMaxSerial || count > kMaxSerial - first)
        throw Refusal("serialTooLarge", "serial numbers from " + std::to_string(first) + " for " +
                                            std::to_string(count) + " device(s) pass " +
                                            std::to_string(kMaxSerial) + suffix);
    const unsigned bits = 8 * spot.bytes;
    const uint64_t last = first + count - 1;
    // With 2 bytes, 65530 and a count of 6 end at 65535, which fits; a count of 7 ends at 65536,
    // and 65536 >> 16 is 1, so it is refused. Shifting a 64-bit value by 64 is undefined, hence
    // the test of bits first.
    if (bits < 64 && (last >> bits) != 0)
        throw Refusal("serialTooLarge", "serial number " + std::to_string(last) + " does not fit " +
                                            std::to_string(spot.bytes) + " bytes" + suffix);
}

SerialAuthority::SerialAuthority(std::string file) : m_file(std::move(file)) {}

std::optional<uint64_t> SerialAuthority::Next() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file.empty()) return m_next;
    const SerialFile file(m_file, kLockWaitMs);
    return Stored(file);
}

// Without first it continues the sequence: next 100 and a count of 4 return 100 and store 104. The
// new next number is stored before the caller gets its first, so a run that dies later leaves a
// gap, not a number used twice.
uint64_t SerialAuthority::Reserve(std::optional<uint64_t> first, size_t count,
                                  const SerialSpot& spot, bool restart, bool dryRun) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::optional<SerialFile> file;
    if (!m_file.empty()) file.emplace(m_file, kLockWaitMs);
    const std::optional<uint64_t> next = file ? Stored(*file) : m_next;
    if (!first) first = next;
    if (!first) throw Refusal("usage", "no serial number is known yet: give the first number");
    // A first above next is accepted and skips the numbers between.
    if (next && *first < *next && !restart)
        throw Refusal("serialUsed", "serial number " + std::to_string(*first) +
                                        " was handed out already (the next is " +
                                        std::to_string(*next) +
                                        "); restart the sequence there only on purpose");
    CheckSerials(*first, count, spot, "; nothing written");
    // A dry run passes the same checks but stores nothing, so the next call may return the same
    // number.
    if (dryRun) return *first;
    if (file)
        file->Store(*first + count);
    else
        m_next = *first + count;
    return *first;
}

}  // namespace station
