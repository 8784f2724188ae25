/*
 * Probes a range of device addresses on a line, sorts the answers into a summary and puts that
 * summary into words and JSON. ScanRange asks for a stop, probes one address, then files the
 * result and tells the sink at once, so progress is known before the range is done. The same
 * summary, whole or cut short by a stop, feeds SpoilageText and ScanJson, which touch no device.
 * UnconfirmedText stands apart and words a single address.
 */
#include "station/scan.h"

#include <vtx/scan.h>
#include <vtx/telvaro.h>

namespace station {

ScanSummary ScanRange(Line& line, int from, int to, ScanSink& sink) {
    ScanSummary summary;
    summary.from = from;
    summary.to = to;
    for (int address = from; address <= to; ++address) {
        // Asked before the probe, so the address kept in stoppedAt was not probed; what was found
        // before it stays in the summary.
        if (sink.StopAsked()) {
            summary.stoppedAt = address;
            break;
        }
        sink.At(address, summary.found.size());
        const vtx::ScanFinding finding = vtx::ScanAddress(line.device(), address);
        line.FlushTrace();
        switch (finding.answer) {
            // A stop inside the probe leaves this address without a verdict, so it joins no list.
            // A break here would leave only the switch and go on scanning.
            case vtx::ScanAnswer::Stopped:
                summary.stoppedAt = address;
                return summary;
            case vtx::ScanAnswer::Confirmed:
                summary.found.push_back(address);
                sink.Found(address);
                break;
            case vtx::ScanAnswer::Unconfirmed:
                summary.unconfirmed.push_back(address);
                sink.Unconfirmed(address);
                break;
            case vtx::ScanAnswer::Spoiled:
                // Tested before the push_back below, so firstSpoiled and hint belong to
                // spoiled.front(), the address SpoilageText names beside them.
                if (summary.spoiled.empty()) {
                    summary.firstSpoiled = finding.spoilage;
                    summary.hint = EchoHint(line.device());
                }
                summary.spoiled.push_back(address);
                sink.Odd(address, std::string("answered, reply spoiled (") +
                                      vtx::Describe(finding.spoilage) + ")" +
                                      EchoHint(line.device()));
                break;
            case vtx::ScanAnswer::Twice:
                summary.twice.push_back(address);
                sink.Odd(address, "answered twice (more than one device at this address?)");
                break;
            case vtx::ScanAnswer::None:
                break;
        }
    }
    return summary;
}

std::string UnconfirmedText(int address, const std::string& timeoutWord) {
    return "an answer at address " + std::to_string(address) +
           " did not come again (a late reply of another device?); not listed. A longer " +
           timeoutWord + " may find a slow device";
}

std::string SpoilageText(const ScanSummary& summary) {
    if (summary.spoiled.empty()) return "";
    const size_t count = summary.spoiled.size();
    return std::to_string(count) + " address" + (count == 1 ? "" : "es") +
           " got a spoiled answer (first " + std::to_string(summary.spoiled.front()) + ": " +
           vtx::Describe(summary.firstSpoiled) + "); listed as spoiled" + summary.hint;
}

nlohmann::json ScanJson(const ScanSummary& summary, const std::vector<int>& via, int timeoutMs) {
    return {{"from", summary.from},
            {"to", summary.to},
            {"via", via},
            {"timeoutMs", timeoutMs},
            {"devices", summary.found},
            {"unconfirmed", summary.unconfirmed},
            {"spoiled", summary.spoiled},
            {"twice", summary.twice},
            {"complete", summary.complete()}};
}

}  // namespace station
