// The tool's output: JSON on standard output (one array for a run on several ports),
// and the final check that every write made it. Hex, printable text and the lines on
// standard error are the station's (station/text.h).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "station/outcome.h"
#include "station/text.h"

namespace cli {

// Prints value; between BeginJsonList and EndJsonList it is kept instead, with a
// "port" member naming the port of SetJsonPort, and printed in one array at the end.
void PrintJson(const nlohmann::json& value);
void BeginJsonList();
void SetJsonPort(const std::string& port);
void EndJsonList();
// The command told its outcome with its own status (a program run): a stop that came
// after the outcome was decided changes neither the text nor the exit status.
void SetOutcomeTold();
bool OutcomeTold();

// Flushes standard output and error; false when any write to either failed (a closed
// pipe, a full disk). Writes fail quietly until then, so a run is never cut short.
bool OutputWritten(std::string& problem);

}  // namespace cli
