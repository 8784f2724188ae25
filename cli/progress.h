// Progress of a transfer on standard error: a one-line bar redrawn a few times a
// second on a terminal, fitted to its width; one line per 10 % otherwise; nothing
// when quiet. While the bar is shown, other lines on standard error go above it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "output.h"

namespace cli {

class Progress : public StatusLine {
public:
    // total: bytes the run will transfer; what: the word before the figures.
    Progress(std::string what, size_t total, bool quiet);
    ~Progress() override;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Update(size_t done);
    // A line of its own (a retry, say), with the bar drawn again after it.
    void Note(const std::string& line);
    // Ends the bar's line.
    void Finish();

    void Erase() override;
    void Redraw() override;

private:
    void Draw();

    std::string m_what;
    size_t m_total;
    bool m_quiet;
    bool m_terminal;
    size_t m_done = 0;
    int m_tenthsShown = 0;
    bool m_barShown = false;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
};

// The width of the terminal on standard error, in columns (80 when unknown).
int TerminalColumns();

}  // namespace cli
