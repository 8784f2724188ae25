// Output helpers.
#include "output.h"

#include <sysexits.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cli {
using nlohmann::json;

namespace {
StatusLine* g_statusLine = nullptr;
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
    std::printf("%s\n", value.dump(2, ' ', false, json::error_handler_t::replace).c_str());
}

void BeginJsonList() { g_listing = true; }

void SetJsonPort(const std::string& port) { g_jsonPort = port; }

void EndJsonList() {
    g_listing = false;
    PrintJson(g_list);
    g_list = json::array();
}

std::mutex& OutputMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string Hex(const unsigned char* bytes, size_t count) {
    std::string text;
    char digits[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

std::string Printable(const std::string& text) {
    std::string shown = text;
    for (char& c : shown)
        if (!std::isprint(static_cast<unsigned char>(c))) c = '.';
    return shown;
}

void SetStatusLine(StatusLine* line) {
    std::lock_guard<std::mutex> lock(OutputMutex());
    g_statusLine = line;
}

void ErrorLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(OutputMutex());
    if (g_statusLine) g_statusLine->Erase();
    std::fprintf(stderr, "%s\n", text.c_str());
    if (g_statusLine) g_statusLine->Redraw();
}

std::string KindOfStatus(int status) {
    switch (status) {
        case EX_USAGE:
            return "usage";
        case EX_DATAERR:
            return "badImage";
        case EX_NOINPUT:
            return "noImage";
        case EX_UNAVAILABLE:
            return "unavailable";
        case EX_IOERR:
            return "io";
        case 128 + 1:
        case 128 + 2:
        case 128 + 15:
            return "interrupted";
        default:
            return "software";
    }
}

json FailureJson(const std::string& kind, const std::string& message, int status) {
    return {{"error", kind.empty() ? KindOfStatus(status) : kind},
            {"message", message},
            {"status", status}};
}

bool OutputWritten(std::string& problem) {
    bool ok = true;
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (!flushed || std::ferror(stdout)) {
        problem = "standard output: write error";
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
