// Numbers on the command line: decimal, or hex with 0x; never octal.
#pragma once

#include <optional>
#include <string>

namespace station {

// The value of text when it is a whole number from min to max.
std::optional<long> ParseNumber(const std::string& text, long min, long max);

// Usage message for a value that ParseNumber refused ("" when it is accepted).
std::string NumberProblem(const std::string& text, long min, long max);

}  // namespace station
