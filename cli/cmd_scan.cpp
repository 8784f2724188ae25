// scan: asks every address of a range for its information record and lists the
// devices that answered. A reply carries no address, so a late reply that lands in
// the next address's wait looks like an answer from that address: each answer is
// confirmed by a second query once the line has been quiet, and only confirmed
// devices are listed. Each is printed as soon as it is confirmed. An address whose
// replies came spoiled, or that answered one query twice (two devices at one
// address), is listed as such.
#include <unistd.h>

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

// Rounds of waiting for quiet before a confirming query.
constexpr int kQuietRounds = 4;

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

// Reads and drops whatever the line still brings until it stays quiet for a whole
// reply deadline; true when a whole reply came meanwhile.
bool WaitForQuiet(CPgmComm& device) {
    unsigned char scratch[255];
    bool reply = false;
    for (int round = 0; round < kQuietRounds && !StopRequested(); ++round) {
        unsigned int length = 0;
        reply = device.ReadPack(scratch, sizeof scratch, length, device.QueryTimeout()) || reply;
        if (device.LastError() == vtx::LinkError::NoReply) break;
    }
    return reply;
}

enum class Answer { None, Confirmed, Unconfirmed, Spoiled, Twice };

bool Spoiled(vtx::LinkError error) {
    return error == vtx::LinkError::ShortReply || error == vtx::LinkError::BadChecksum ||
           error == vtx::LinkError::ReplyTooLong || error == vtx::LinkError::Collision ||
           error == vtx::LinkError::NoEcho;
}

// Confirmed when address answered twice, the second time after a quiet line; Twice
// when a second reply followed the first; Spoiled when its replies came spoiled.
Answer Ask(Line& line, int address, vtx::LinkError& spoilage) {
    CPgmComm& device = line.device();
    RP_GETINFO info{};
    const bool answered = device.GetInfo(address, &info);
    if (!answered && !Spoiled(device.LastError())) return Answer::None;
    if (!answered) spoilage = device.LastError();
    const bool again = WaitForQuiet(device);
    if (StopRequested()) return Answer::None;
    if (answered && again) return Answer::Twice;
    if (device.GetInfo(address, &info)) return Answer::Confirmed;
    if (Spoiled(device.LastError())) {
        spoilage = device.LastError();
        return Answer::Spoiled;
    }
    return answered ? Answer::Unconfirmed : Answer::Spoiled;
}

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
        vtx::LinkError spoilage = vtx::LinkError::None;
        const Answer answer = Ask(line, address, spoilage);
        line.FlushTrace();
        // The address whose wait a stop cut short was not scanned.
        if (StopRequested() && answer != Answer::Confirmed) {
            result.stoppedAt = address;
            break;
        }
        if (answer == Answer::Confirmed) {
            result.found.push_back(address);
            PrintFound(options, line, status, address);
        } else if (answer == Answer::Unconfirmed) {
            result.unconfirmed.push_back(address);
            NoteUnconfirmed(options, address);
        } else if (answer == Answer::Spoiled) {
            if (result.spoiled.empty()) {
                result.firstSpoiled = spoilage;
                result.hint = EchoHint(line.device());
            }
            result.spoiled.push_back(address);
            PrintOdd(options, line, status, address,
                     std::string("answered, reply spoiled (") + vtx::Describe(spoilage) + ")" +
                         EchoHint(line.device()));
        } else if (answer == Answer::Twice) {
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
