// Output shared by the commands: JSON and hex on standard output, lines on standard
// error that keep clear of a progress bar, and the final check that every write made it.
#pragma once

#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace cli {

// Prints value; between BeginJsonList and EndJsonList it is kept instead, with a
// "port" member naming the port of SetJsonPort, and printed in one array at the end.
void PrintJson(const nlohmann::json& value);
void BeginJsonList();
void SetJsonPort(const std::string& port);
void EndJsonList();
std::string Hex(const unsigned char* bytes, size_t count);
// The command told its outcome with its own status (a program run): a stop that came
// after the outcome was decided changes neither the text nor the exit status.
void SetOutcomeTold();
bool OutcomeTold();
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

// The JSON object printed on standard output for a failure with --json.
nlohmann::json FailureJson(const std::string& kind, const std::string& message, int status);
// The kind token of an exit status ("usage", "badImage", ...).
std::string KindOfStatus(int status);

// Flushes standard output and error; false when any write to either failed (a closed
// pipe, a full disk). Writes fail quietly until then, so a run is never cut short.
bool OutputWritten(std::string& problem);

}  // namespace cli
