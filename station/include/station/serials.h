// The station's serial numbers: one authority per serial file, so that the tool and
// the console on one station never hand out a number twice. Numbers are spent before
// any device is touched: the file holds the number after them (synced) before the
// first device is entered, so a crash or a kill -9 wastes numbers instead of repeating
// one. The file is locked only while it is read and stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "station/production.h"

namespace station {

// The largest serial number (2^63-1): no sequence passes it, none wraps.
constexpr uint64_t kMaxSerial = 0x7FFFFFFFFFFFFFFF;

// Refuses (serialTooLarge, naming the number) count numbers from first that pass
// kMaxSerial or do not fit the bytes of spot; suffix ends the message ("; nothing
// written").
void CheckSerials(uint64_t first, size_t count, const SerialSpot& spot,
                  const std::string& suffix = "");

// The console's authority: the next number of the serial file, or with no file the
// next number of this object alone (from the first number a request gives).
class SerialAuthority {
public:
    // file: the serial file ("": none).
    explicit SerialAuthority(std::string file);
    SerialAuthority(const SerialAuthority&) = delete;
    SerialAuthority& operator=(const SerialAuthority&) = delete;

    // The number the next device gets; nullopt while none is known (no file yet, or
    // no number given yet). Throws Failure when the file cannot be read.
    std::optional<uint64_t> Next() const;
    const std::string& file() const { return m_file; }

    // Hands out count numbers and returns the first: from `first` when given, else the
    // next number (usage failure when none is known). A first below the next number
    // was handed out already and is refused (serialUsed) unless restart, the
    // operator's explicit restart of the sequence there. Spent (the file stored) before
    // it returns unless dryRun; another run's lock on the file is waited for up to 2 s
    // (then serialFileBusy). Throws Failure; nothing is spent then.
    uint64_t Reserve(std::optional<uint64_t> first, size_t count, const SerialSpot& spot,
                     bool restart, bool dryRun);

private:
    std::string m_file;
    mutable std::mutex m_mutex;
    std::optional<uint64_t> m_next;  // without a file
};

}  // namespace station
