// Programming from the console: the images and options of one request, run on each of
// its lines at once by the station's device run (the tool's own), with each line's
// progress, each device's result object (as `program --json` gives it) and the
// production record and tally of the console's session.
#pragma once

#include <vtx/programmer.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "jobs.h"
#include "station/image.h"
#include "station/production.h"

namespace serve {

// An image as read by the station; its path is the name the request gave (a file of
// --image-dir, or an upload's name).
struct LoadedImage {
    station::Image image;
    std::string name;
};

struct ProgramRequest {
    std::vector<std::string> ports;
    std::vector<int> via;
    std::optional<LoadedImage> flash, eeprom;
    vtx::ProgramEntry entry;
    vtx::ProgramPolicy policy;
    std::vector<station::InfoRule> requireInfo;
    std::optional<uint64_t> serial;  // the first port's number, +1 for each next port
    station::SerialSpot serialAt;
};

// The session's production record (each device's line, as --record writes it), also
// appended to the record file when one was given, and the tally of good and failed.
class Production {
public:
    explicit Production(const std::string& recordPath);
    Production(const Production&) = delete;
    Production& operator=(const Production&) = delete;

    // False when the record file did not take the line.
    bool Add(const nlohmann::json& entry, bool good);
    nlohmann::json Tally() const;  // {"good", "failed", "yield", "record": [...]}
    std::string Lines() const;     // the record as JSON lines
    void Reset();
    const std::string& RecordPath() const { return m_path; }

private:
    mutable std::mutex m_mutex;
    std::string m_path;
    std::unique_ptr<station::RecordFile> m_file;
    std::vector<nlohmann::json> m_entries;
    size_t m_good = 0, m_failed = 0;
};

// The job: every port on a thread of its own; the result is {"devices": [...],
// "nextSerial"}. Each device's result is also an event "device".
void RunProgram(Job& job, const ProgramRequest& request, Production& production);

}  // namespace serve
