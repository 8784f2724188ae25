// A scan of a range of addresses, kept once for the tool and the console: each address
// is asked by the library's confirmed query (vtx::ScanAddress), and what it came to is
// sorted into devices found, answers that did not come again, spoiled answers and
// addresses that answered twice.
#pragma once

#include <vtx/errors.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "station/line.h"

namespace station {

struct ScanSummary {
    int from = 0, to = 0;
    std::vector<int> found;
    std::vector<int> unconfirmed;  // answered once, not again (a late reply of another device?)
    std::vector<int> spoiled;      // answered, reply spoiled
    std::vector<int> twice;        // answered one query twice (two devices at one address?)
    vtx::LinkError firstSpoiled = vtx::LinkError::None;  // what the first spoiled one came to
    std::string hint;                                    // EchoHint of the first spoiled one
    int stoppedAt = -1;                                  // first address not scanned (-1: none)

    bool complete() const { return stoppedAt < 0; }
};

// What a face does as the scan goes; every call comes from the scanning thread.
class ScanSink {
public:
    virtual ~ScanSink() = default;
    // Asked before each address: true stops the scan there.
    virtual bool StopAsked() = 0;
    virtual void At(int address, size_t found) = 0;
    virtual void Found(int address) = 0;
    // An answer that did not come again: UnconfirmedText says it in words.
    virtual void Unconfirmed(int address) = 0;
    // A spoiled or doubled answer, in words ("answered twice (...)").
    virtual void Odd(int address, const std::string& what) = 0;
};

// Scans from..to on the line's relay path. A stop by the sink, or by the calling
// thread's cancel check (vtx::SetCancelCheck) within one exchange, ends it early.
ScanSummary ScanRange(Line& line, int from, int to, ScanSink& sink);

// timeoutWord: how the face names the query time-out ("--timeout").
std::string UnconfirmedText(int address, const std::string& timeoutWord);
// "2 addresses got a spoiled answer (first 9: bad checksum); listed as spoiled" with
// the echo hint, or "" when none did.
std::string SpoilageText(const ScanSummary& summary);

// The scan's result object, as `scan --json` prints it (a stop adds the failure's
// fields).
nlohmann::json ScanJson(const ScanSummary& summary, const std::vector<int>& via, int timeoutMs);

}  // namespace station
