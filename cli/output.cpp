// JSON on standard output and the final check of the writes.
#include "output.h"

#include <sysexits.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cli {
using namespace station;
using nlohmann::json;

namespace {
bool g_listing = false;
json g_list = json::array();
std::string g_jsonPort;
}  // namespace

namespace {
std::atomic<bool> g_outcomeTold{false};
}  // namespace

void SetOutcomeTold() { g_outcomeTold = true; }

bool OutcomeTold() { return g_outcomeTold; }

void PrintJson(const json& value) {
    if (g_listing) {
        json item = value;
        item["port"] = g_jsonPort;
        g_list.push_back(item);
        return;
    }
    // Bytes that are not valid UTF-8 are replaced, since dump would otherwise throw and the whole
    // value would be lost.
    std::printf("%s\n", value.dump(2, ' ', false, json::error_handler_t::replace).c_str());
}

void BeginJsonList() { g_listing = true; }

void SetJsonPort(const std::string& port) { g_jsonPort = port; }

void EndJsonList() {
    // Cleared first: with listing still on, PrintJson would append the array to itself instead of
    // printing it.
    g_listing = false;
    PrintJson(g_list);
    g_list = json::array();
}

bool OutputWritten(std::string& problem) {
    bool ok = true;
    // Zeroed so that an older failure's errno is not taken for this flush's reason.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (!flushed || std::ferror(stdout)) {
        problem = "standard output: write error";
        // The error flag alone can stem from an earlier write whose errno is gone, so a reason is
        // added only when this flush failed.
        if (!flushed && errno != 0) problem += std::string(" (") + std::strerror(errno) + ")";
        ok = false;
    }
    if (std::fflush(stderr) != 0 || std::ferror(stderr)) {
        if (ok) problem = "standard error: write error";
        ok = false;
    }
    return ok;
}

}  // namespace cli
