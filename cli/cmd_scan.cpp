// scan: asks every address of a range for its information record and lists the
// devices that answered, each as soon as the library confirmed it (vtx::ScanAddress:
// a second query once the line has been quiet, so that a late reply of another device
// is not listed). An address whose replies came spoiled, or that answered one query
// twice (two devices at one address), is listed as such.
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "commands.h"
#include "output.h"
#include "progress.h"
#include "station/failure.h"
#include "station/line.h"
#include "station/scan.h"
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

// The tool's side of a scan: the status line, a line per device as it answers.
class ScanPrinter : public ScanSink {
public:
    ScanPrinter(const GlobalOptions& options, const ScanOptions& scan, Line& line)
        : m_options(options), m_line(line), m_status(scan, !options.quiet && CursorTerminal()) {}

    bool StopAsked() override { return StopRequested(); }
    void At(int address, size_t found) override { m_status.At(address, found); }
    void Found(int address) override {
        if (m_options.json) return;
        m_status.Erase();
        std::printf("device %d answered%s\n", address, m_line.ViaText().c_str());
        std::fflush(stdout);
    }
    void Unconfirmed(int address) override {
        if (!m_options.quiet) ErrorLine("telvaro: " + UnconfirmedText(address, "--timeout"));
    }
    void Odd(int address, const std::string& what) override {
        if (m_options.json) return;
        m_status.Erase();
        std::printf("device %d%s %s\n", address, m_line.ViaText().c_str(), what.c_str());
        std::fflush(stdout);
    }

private:
    const GlobalOptions& m_options;
    Line& m_line;
    ScanStatus m_status;
};

int ScanOn(const GlobalOptions& options, const ScanOptions& scan, const std::string& port,
           bool labelled) {
    Line line(port, options.via, options.trace, labelled);
    line.UseRelayPath();
    if (scan.timeoutMs > 0) line.device().SetQueryTimeout(scan.timeoutMs);
    ScanSummary result;
    {
        ScanPrinter printer(options, scan, line);
        result = ScanRange(line, scan.from, scan.to, printer);
    }
    const bool complete = result.complete();
    const int status = !complete ? 128 + StopSignal() : 0;
    const std::string stopped = complete ? ""
                                         : "interrupted by " + SignalName(StopSignal()) +
                                               " (scan stopped before address " +
                                               std::to_string(result.stoppedAt) + ")";
    if (options.json) {
        // One object: what was found, and the failure's fields when it was stopped.
        json object = ScanJson(result, options.via, line.device().QueryTimeout());
        if (!complete) object.update(FailureJson("interrupted", stopped, status));
        PrintJson(object);
    } else if (!options.quiet) {
        std::printf("%zu device%s answered between %d and %d%s%s\n", result.found.size(),
                    result.found.size() == 1 ? "" : "s", scan.from,
                    complete ? scan.to : result.stoppedAt - 1, line.ViaText().c_str(),
                    complete ? "" : " (interrupted)");
    }
    if (!complete) std::fprintf(stderr, "telvaro: %s\n", stopped.c_str());
    // Spoiled answers are listed; a note names the first and how many there were.
    const std::string spoilage = SpoilageText(result);
    if (!spoilage.empty()) std::fprintf(stderr, "telvaro: %s\n", spoilage.c_str());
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
