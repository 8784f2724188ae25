// scan: asks every address of a range for its information record and lists the
// devices that answered, each as soon as the library confirmed it (vtx::ScanAddress:
// a second query once the line has been quiet, so that a late reply of another device
// is not listed). An address whose replies came spoiled, or that answered one query
// twice (two devices at one address), is listed as such.
#include <unistd.h>
#include <vtx/scan.h>

#include <cstdio>
#include <vector>

#include "commands.h"
#include "output.h"
#include "progress.h"
#include "station/failure.h"
#include "station/line.h"
#include "station/signals.h"

namespace cli {
using namespace station;
namespace {

using nlohmann::json;

// "scanning 0..253: at 17, 2 found" redrawn on a terminal.
class ScanStatus : public StatusLine {
public:
    ScanStatus(const ScanOptions& scan, bool shown) : m_scan(scan), m_shown(shown) {
        if (m_shown) SetStatusLine(this);
    }
    ~ScanStatus() override {
        Erase();
        if (m_shown) SetStatusLine(nullptr);
    }
    ScanStatus(const ScanStatus&) = delete;
    ScanStatus& operator=(const ScanStatus&) = delete;

    void At(int address, size_t found) {
        m_address = address;
        m_found = found;
        Redraw();
    }
    void Erase() override {
        if (m_shown) std::fputs("\r\x1b[K", stderr);
    }
    void Redraw() override {
        if (!m_shown) return;
        std::fprintf(stderr, "\rscanning %d..%d: at %d, %zu found\x1b[K", m_scan.from, m_scan.to,
                     m_address, m_found);
        std::fflush(stderr);
    }

private:
    const ScanOptions& m_scan;
    bool m_shown;
    int m_address = 0;
    size_t m_found = 0;
};

struct ScanResult {
    std::vector<int> found;
    std::vector<int> unconfirmed;
    std::vector<int> spoiled;                            // answered, reply spoiled
    std::vector<int> twice;                              // answered one query twice
    vtx::LinkError firstSpoiled = vtx::LinkError::None;  // what the first spoiled one came to
    std::string hint;                                    // EchoHint of the first one
    int stoppedAt = -1;
};

void PrintFound(const GlobalOptions& options, Line& line, ScanStatus& status, int address) {
    if (options.json) return;
    status.Erase();
    std::printf("device %d answered%s\n", address, line.ViaText().c_str());
    std::fflush(stdout);
}

void PrintOdd(const GlobalOptions& options, Line& line, ScanStatus& status, int address,
              const std::string& what) {
    if (options.json) return;
    status.Erase();
    std::printf("device %d%s %s\n", address, line.ViaText().c_str(), what.c_str());
    std::fflush(stdout);
}

void NoteUnconfirmed(const GlobalOptions& options, int address) {
    if (options.quiet) return;
    ErrorLine("telvaro: an answer at address " + std::to_string(address) +
              " did not come again (a late reply of another device?); not listed. "
              "A longer --timeout may find a slow device");
}

ScanResult ScanRange(const GlobalOptions& options, const ScanOptions& scan, Line& line) {
    ScanStatus status(scan, !options.quiet && CursorTerminal());
    ScanResult result;
    for (int address = scan.from; address <= scan.to; ++address) {
        if (StopRequested()) {
            result.stoppedAt = address;
            break;
        }
        status.At(address, result.found.size());
        const vtx::ScanFinding finding = vtx::ScanAddress(line.device(), address);
        line.FlushTrace();
        if (finding.answer == vtx::ScanAnswer::Stopped) {
            result.stoppedAt = address;
            break;
        }
        const vtx::ScanAnswer answer = finding.answer;
        const vtx::LinkError spoilage = finding.spoilage;
        if (answer == vtx::ScanAnswer::Confirmed) {
            result.found.push_back(address);
            PrintFound(options, line, status, address);
        } else if (answer == vtx::ScanAnswer::Unconfirmed) {
            result.unconfirmed.push_back(address);
            NoteUnconfirmed(options, address);
        } else if (answer == vtx::ScanAnswer::Spoiled) {
            if (result.spoiled.empty()) {
                result.firstSpoiled = spoilage;
                result.hint = EchoHint(line.device());
            }
            result.spoiled.push_back(address);
            PrintOdd(options, line, status, address,
                     std::string("answered, reply spoiled (") + vtx::Describe(spoilage) + ")" +
                         EchoHint(line.device()));
        } else if (answer == vtx::ScanAnswer::Twice) {
            result.twice.push_back(address);
            PrintOdd(options, line, status, address,
                     "answered twice (more than one device at this address?)");
        }
    }
    return result;
}

int ScanOn(const GlobalOptions& options, const ScanOptions& scan, const std::string& port,
           bool labelled) {
    Line line(port, options.via, options.trace, labelled);
    line.UseRelayPath();
    if (scan.timeoutMs > 0) line.device().SetQueryTimeout(scan.timeoutMs);
    const ScanResult result = ScanRange(options, scan, line);
    const bool complete = result.stoppedAt < 0;
    // Spoiled answers are listed; a note names the first and how many there were.
    const bool spoiled = !result.spoiled.empty();
    const int status = !complete ? 128 + StopSignal() : 0;
    const std::string stopped = complete ? ""
                                         : "interrupted by " + SignalName(StopSignal()) +
                                               " (scan stopped before address " +
                                               std::to_string(result.stoppedAt) + ")";
    const std::string spoilage =
        !spoiled ? ""
                 : std::to_string(result.spoiled.size()) + " address" +
                       (result.spoiled.size() == 1 ? "" : "es") + " got a spoiled answer (first " +
                       std::to_string(result.spoiled.front()) + ": " +
                       vtx::Describe(result.firstSpoiled) + "); listed as spoiled" + result.hint;
    if (options.json) {
        // One object: what was found, and the failure's fields when it was stopped.
        json object{{"from", scan.from},         {"to", scan.to},
                    {"via", options.via},        {"timeoutMs", line.device().QueryTimeout()},
                    {"devices", result.found},   {"unconfirmed", result.unconfirmed},
                    {"spoiled", result.spoiled}, {"twice", result.twice},
                    {"complete", complete}};
        if (!complete) object.update(FailureJson("interrupted", stopped, status));
        PrintJson(object);
    } else if (!options.quiet) {
        std::printf("%zu device%s answered between %d and %d%s%s\n", result.found.size(),
                    result.found.size() == 1 ? "" : "s", scan.from,
                    complete ? scan.to : result.stoppedAt - 1, line.ViaText().c_str(),
                    complete ? "" : " (interrupted)");
    }
    if (!complete) std::fprintf(stderr, "telvaro: %s\n", stopped.c_str());
    if (spoiled) std::fprintf(stderr, "telvaro: %s\n", spoilage.c_str());
    return status;
}

}  // namespace

int RunScan(const GlobalOptions& options, const ScanOptions& scan) {
    if (scan.from > scan.to)
        throw Failure(EX_USAGE, "--from " + std::to_string(scan.from) + " is above --to " +
                                    std::to_string(scan.to));
    return OnEachPort(options, [&](const std::string& port, bool labelled) {
        return ScanOn(options, scan, port, labelled);
    });
}

}  // namespace cli
