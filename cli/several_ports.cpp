// The ports of a run, and a query asked on each of them in turn.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "commands.h"
#include "output.h"
#include "station/failure.h"
#include "station/signals.h"

namespace cli {
using namespace station;

namespace {

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    // Blank text has to leave here, as substr throws when its start lies past the end.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Two names of one device (a /dev/serial/by-id link and the node it leads to) would
// have two threads on one line: refused before anything is opened. Names that lead
// nowhere are left for the open to name.
void RefuseOneDeviceTwice(const std::vector<std::string>& ports) {
    std::vector<struct stat> seen(ports.size());
    std::vector<bool> known(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        // stat follows links, so a link and the node it leads to give the same record.
        known[i] = stat(ports[i].c_str(), &seen[i]) == 0;
        for (size_t j = 0; known[i] && j < i; ++j) {
            // Character devices are compared by the device number they stand for, because two
            // separate nodes can lead to one device. Anything else is the same only with equal
            // file system and inode.
            const bool device = S_ISCHR(seen[i].st_mode) && S_ISCHR(seen[j].st_mode);
            const bool same =
                device ? seen[i].st_rdev == seen[j].st_rdev
                       : seen[i].st_dev == seen[j].st_dev && seen[i].st_ino == seen[j].st_ino;
            if (known[j] && same)
                throw Failure(
                    EX_USAGE,
                    "ports " + ports[j] + " and " + ports[i] + " are one device: give it once",
                    "usage");
        }
    }
}

}  // namespace

std::vector<std::string> RequirePorts(const GlobalOptions& options) {
    std::vector<std::string> ports;
    for (const std::string& entry : options.ports) {
        size_t start = 0;
        for (;;) {
            const size_t comma = entry.find(',', start);
            // Without a further comma the length becomes a huge number, which substr cuts to the
            // end of the entry.
            const std::string port = Trimmed(entry.substr(start, comma - start));
            // Also catches a trailing comma: "a," leaves an empty piece after the last one.
            if (port.empty())
                throw Failure(EX_USAGE,
                              "--port/TELVARO_PORT: an empty port name in '" + entry + "'",
                              "usage");
            // Compares spelling only; different names for one device are caught by
            // RefuseOneDeviceTwice once the list is complete.
            if (std::find(ports.begin(), ports.end(), port) != ports.end())
                throw Failure(EX_USAGE, "port " + port + " is given twice", "usage");
            ports.push_back(port);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    if (ports.empty())
        throw Failure(EX_USAGE, "no port given: use --port PORT or set TELVARO_PORT", "usage");
    RefuseOneDeviceTwice(ports);
    return ports;
}

namespace {

// Ranks statuses by weight, as their numbers do not follow it: EX_UNAVAILABLE (69) outranks
// EX_CANTCREAT (73). An ending by signal outranks them all, and an unlisted status still ranks
// above success.
int Severity(int status) {
    switch (status) {
        case 0:
            return 0;
        case 128 + 1:
        case 128 + 2:
        case 128 + 15:
            return 9;
        case EX_IOERR:
            return 8;
        case EX_UNAVAILABLE:
            return 7;
        case EX_SOFTWARE:
            return 6;
        case EX_CANTCREAT:
            return 5;
        case EX_DATAERR:
            return 4;
        case EX_USAGE:
            return 3;
        default:
            return 2;
    }
}

}  // namespace

// On a tie the first argument wins, so OnEachPort keeps the status of the earlier port.
int MoreSevere(int a, int b) { return Severity(b) > Severity(a) ? b : a; }

int OnEachPort(const GlobalOptions& options,
               const std::function<int(const std::string& port, bool labelled)>& query) {
    const std::vector<std::string> ports = RequirePorts(options);
    // A single port gets no label and no JSON list, and its Failure goes on to the caller instead
    // of being caught here.
    if (ports.size() == 1) return query(ports[0], false);
    if (options.json) BeginJsonList();
    int worst = 0;
    // A stop request is looked at between ports; those not yet asked add nothing to the result.
    for (size_t i = 0; i < ports.size() && !StopRequested(); ++i) {
        SetJsonPort(ports[i]);
        int status = 0;
        try {
            status = query(ports[i], true);
        } catch (const Failure& failure) {
            status = failure.status();
            if (options.json) PrintJson(FailureJson(failure.kind(), failure.what(), status));
            const std::string message = failure.what();
            // Standard output is buffered, so it is flushed to keep earlier results ahead of this
            // message when both streams share a destination.
            std::fflush(stdout);
            // The port is put in front only when the message does not name it already.
            if (message.find(ports[i]) == std::string::npos)
                std::fprintf(stderr, "telvaro: %s: %s\n", ports[i].c_str(), message.c_str());
            else
                std::fprintf(stderr, "telvaro: %s\n", message.c_str());
        }
        worst = MoreSevere(worst, status);
    }
    if (options.json) EndJsonList();
    return worst;
}

}  // namespace cli
