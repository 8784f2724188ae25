// Command-line numbers: "010" is ten, or rather refused; "0x0A" is ten.
#include "station/numbers.h"

#include <cctype>
#include <limits>

namespace station {

// Returns nullopt for anything but plain digits, so a sign or a space is refused too. A bare "0x"
// is too short to count as hex and falls to the leading-zero rule.
std::optional<long> ParseNumber(const std::string& text, long min, long max) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t start = hex ? 2 : 0;
    if (text.size() <= start) return std::nullopt;
    // A leading zero before more digits would read as octal elsewhere: refuse it.
    if (!hex && text.size() > 1 && text[0] == '0') return std::nullopt;
    long value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (hex ? !std::isxdigit(c) : !std::isdigit(c)) return std::nullopt;
        const long digit = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
        const long base = hex ? 16 : 10;
        // Tested before multiplying, because signed overflow is undefined: passing means value *
        // base + digit is at most the largest long.
        if (value > (std::numeric_limits<long>::max() - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    if (value < min || value > max) return std::nullopt;
    return value;
}

std::string NumberProblem(const std::string& text, long min, long max) {
    // Tests whether a number was found, not its value, so a valid 0 gives no problem.
    if (ParseNumber(text, min, max)) return "";
    return "'" + text + "' is not a number from " + std::to_string(min) + " to " +
           std::to_string(max) + " (decimal without leading zeros, or hex with 0x)";
}

}  // namespace station
