// Progress of a transfer on standard error: a one-line bar redrawn a few times a
// second on a terminal, fitted to its width; one line per 10 % otherwise; nothing
// when quiet. While the bar is shown, other lines on standard error go above it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "output.h"
#include "station/progress_sink.h"

namespace cli {

using station::ProgressSink;

class Progress : public station::StatusLine, public ProgressSink {
public:
    // total: bytes the run will transfer; what: the word before the figures.
    Progress(std::string what, size_t total, bool quiet);
    ~Progress() override;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // The transfer starts: the rate and the time left count from here.
    void SetTotal(size_t total) override {
        m_total = total;
        m_start = std::chrono::steady_clock::now();
    }
    void Update(size_t done) override;
    // With the bar drawn again after it.
    void Note(const std::string& line) override;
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

// The progress of runs on several ports at once, one line each: on a terminal all
// lines redrawn in place, otherwise a line per port per 10 %; nothing when quiet.
// Slots are used from one thread each; lines never interleave.
class ProgressBoard : public station::StatusLine {
public:
    ProgressBoard(const std::vector<std::string>& labels, bool quiet);
    ~ProgressBoard() override;
    ProgressBoard(const ProgressBoard&) = delete;
    ProgressBoard& operator=(const ProgressBoard&) = delete;

    ProgressSink& slot(size_t index) { return m_slots[index]; }
    // Draws the final lines and ends them.
    void Finish();

    void Erase() override;
    void Redraw() override;

private:
    class Slot : public ProgressSink {
    public:
        Slot(ProgressBoard& board, std::string label) : m_board(board), m_label(std::move(label)) {}
        void SetTotal(size_t total) override;
        void Update(size_t done) override;
        void Note(const std::string& line) override;

        std::string Text(int columns) const;

    private:
        friend class ProgressBoard;
        ProgressBoard& m_board;
        std::string m_label;
        size_t m_total = 0, m_done = 0;
        int m_tenthsShown = 0;
        std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    };

    void Changed(Slot& slot);

    std::vector<Slot> m_slots;
    bool m_quiet;
    bool m_terminal;
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_lastDraw;
};

// The width of the terminal on standard error, in columns (80 when unknown).
int TerminalColumns();
// Whether standard error is a terminal that takes cursor escapes (not TERM=dumb).
bool CursorTerminal();

}  // namespace cli
