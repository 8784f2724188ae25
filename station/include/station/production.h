// Production runs: the information guard (--require-info), per-device serial numbers
// (--serial, --serial-at, --serial-file) and the production record (--record).
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace station {

// OFFSET=HEX: the bytes the information record must hold at OFFSET.
struct InfoRule {
    unsigned offset = 0;
    std::vector<unsigned char> bytes;
};

// Parses the --require-info options; a usage failure names the bad one.
std::vector<InfoRule> ParseInfoRules(const std::vector<std::string>& texts);
// "" when record meets every rule, else what differs ("offset 4: 0x1234 wanted, 0x5678
// found").
std::string InfoMismatch(const std::vector<InfoRule>& rules,
                         const std::vector<unsigned char>& record);

// Where a serial number goes in the EEPROM: ADDR[:BYTES], little-endian.
struct SerialSpot {
    unsigned address = 0;
    unsigned bytes = 4;
};
SerialSpot ParseSerialAt(const std::string& text);
// The bytes of number in spot, least significant first.
std::vector<unsigned char> SerialBytes(uint64_t number, const SerialSpot& spot);

// The file that keeps the next serial number across runs. A symbolic link is
// followed: the file it leads to is locked and replaced, so every name of one file
// shares one counter. Held under an exclusive lock (that file's name + ".lock") for
// the life of the object, so two runs never hand out one number; Store replaces the
// file atomically (a temporary file synced and renamed over it, then its directory
// synced).
class SerialFile {
public:
    // Throws Failure (EX_CANTCREAT) when the lock cannot be had within waitMs.
    explicit SerialFile(const std::string& name, int waitMs = 0);
    ~SerialFile();
    SerialFile(const SerialFile&) = delete;
    SerialFile& operator=(const SerialFile&) = delete;

    // The number the file holds; false when the file does not exist yet.
    bool Read(uint64_t& next) const;
    // Throws Failure (EX_CANTCREAT) when it cannot be written; no temporary file stays.
    void Store(uint64_t next) const;

private:
    std::string m_name;  // as given
    std::string m_path;  // the file the name leads to
    int m_lock = -1;
};

// The production record: one JSON object per line, each appended by one write to a
// file opened with O_APPEND, so lines of several threads or runs never mix.
class RecordFile {
public:
    // Throws Failure (EX_CANTCREAT) when it cannot be opened.
    explicit RecordFile(const std::string& path);
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // False when the line could not be written whole; the file is then cut back to
    // where the line began, so a later line never lands on a broken one.
    bool Append(const nlohmann::json& entry) const;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
    mutable std::mutex m_mutex;  // threads of one run append one at a time
};

// The time now in UTC, ISO 8601 ("2026-12-16T21:40:05Z"), and the host's name.
std::string UtcNow();
std::string HostName();

}  // namespace station
