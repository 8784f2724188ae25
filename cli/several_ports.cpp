// The ports of a run, and a query asked on each of them in turn.
#include <algorithm>
#include <cstdio>

#include "commands.h"
#include "failure.h"
#include "output.h"
#include "signals.h"

namespace cli {

std::vector<std::string> RequirePorts(const GlobalOptions& options) {
    std::vector<std::string> ports;
    for (const std::string& entry : options.ports) {
        size_t start = 0;
        for (;;) {
            const size_t comma = entry.find(',', start);
            const std::string port = entry.substr(start, comma - start);
            if (port.empty())
                throw Failure(EX_USAGE,
                              "--port/TELVARO_PORT: an empty port name in '" + entry + "'",
                              "usage");
            if (std::find(ports.begin(), ports.end(), port) != ports.end())
                throw Failure(EX_USAGE, "port " + port + " is given twice", "usage");
            ports.push_back(port);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    if (ports.empty())
        throw Failure(EX_USAGE, "no port given: use --port PORT or set TELVARO_PORT", "usage");
    return ports;
}

namespace {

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

int MoreSevere(int a, int b) { return Severity(b) > Severity(a) ? b : a; }

int OnEachPort(const GlobalOptions& options,
               const std::function<int(const std::string& port, bool labelled)>& query) {
    const std::vector<std::string> ports = RequirePorts(options);
    if (ports.size() == 1) return query(ports[0], false);
    if (options.json) BeginJsonList();
    int worst = 0;
    for (size_t i = 0; i < ports.size() && !StopRequested(); ++i) {
        SetJsonPort(ports[i]);
        int status = 0;
        try {
            status = query(ports[i], true);
        } catch (const Failure& failure) {
            status = failure.status();
            if (options.json) PrintJson(FailureJson(failure.kind(), failure.what(), status));
            const std::string message = failure.what();
            std::fflush(stdout);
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
