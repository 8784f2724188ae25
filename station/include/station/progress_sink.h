// Where a programming run tells its progress: the tool's bar, the console's events.
#pragma once

#include <vtx/programmer.h>

#include <cstddef>
#include <string>

namespace station {

class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    // The bytes the run will transfer, once known.
    virtual void SetTotal(size_t total) = 0;
    virtual void Update(size_t done) = 0;
    // A line of its own (a retry, say).
    virtual void Note(const std::string& line) = 0;
    // Each step as the engine reports it, before SetTotal, Update or Note.
    virtual void Step(const vtx::ProgramProgress&) {}
};

}  // namespace station
