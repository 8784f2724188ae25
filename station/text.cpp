// Hex, printable text and the lines on standard error.
#include "station/text.h"

#include <cctype>
#include <cstdio>

namespace station {
namespace {
StatusLine* g_statusLine = nullptr;
}  // namespace

// The mutex is not recursive: whoever holds it must not call ErrorLine or SetStatusLine, and Erase
// and Redraw, called under it, must not lock it again.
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
    // Works byte by byte, so the length stays the same; the cast is needed because isprint is
    // undefined for negative char values.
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
    // Erase, print and redraw share one lock, so no other ErrorLine lands between them.
    if (g_statusLine) g_statusLine->Erase();
    std::fprintf(stderr, "%s\n", text.c_str());
    if (g_statusLine) g_statusLine->Redraw();
}

}  // namespace station
