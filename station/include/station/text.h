// Text shared by the faces: bytes as hex, device text made printable, and lines on
// standard error that keep clear of a status line (the tool's progress bar) and never
// interleave between threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace station {

std::string Hex(const unsigned char* bytes, size_t count);
// Text with every non-printable character shown as '.'.
std::string Printable(const std::string& text);

// A line redrawn in place on standard error (the progress bar).
class StatusLine {
public:
    virtual ~StatusLine() = default;
    // Erases the line if it is shown; Redraw draws it again.
    virtual void Erase() = 0;
    virtual void Redraw() = 0;
};

// Held by whoever writes to standard error while a status line may be shown, so that
// lines of several threads never interleave. ErrorLine takes it itself.
std::mutex& OutputMutex();
// The status line shown now (null: none). The object must outlive its registration.
// Its Erase and Redraw are called with OutputMutex held.
void SetStatusLine(StatusLine* line);
// One line on standard error, never on the status line's line.
void ErrorLine(const std::string& text);

}  // namespace station
