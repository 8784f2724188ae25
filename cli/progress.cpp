// Progress display: bar on a terminal, 10 % steps on a pipe or file.
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace cli {
using namespace station;
namespace {
// The least gap between two timed redraws. The constructors set the last draw one gap back, so the
// first update draws at once.
constexpr auto kRedraw = std::chrono::milliseconds(200);
constexpr int kMaxBarWidth = 24;
constexpr int kMinBarWidth = 5;

// label then tail in columns: the tail kept whole, the label shortened from the left
// (its end tells ports apart: /dev/ttyUSB0, /dev/ttyUSB1), marked by "..".
std::string FitLeft(const std::string& label, const std::string& tail, int columns) {
    // With "/dev/ttyUSB0" (12 characters), the tail "  45%" (5) and 14 columns, room is 9: two for
    // the dots and the last seven of the label, giving "..ttyUSB0  45%".
    const int room = columns - static_cast<int>(tail.size());
    if (room >= static_cast<int>(label.size())) return label + tail;
    // Room of two or less would hold only the dots, so the label goes altogether. The clamp keeps
    // a negative width from turning into a huge size_t.
    if (room <= 2) return tail.substr(0, static_cast<size_t>(std::max(columns, 0)));
    return ".." + label.substr(label.size() - static_cast<size_t>(room - 2)) + tail;
}
}  // namespace

bool CursorTerminal() {
    if (isatty(STDERR_FILENO) != 1) return false;
    const char* term = std::getenv("TERM");
    return term && *term && std::strcmp(term, "dumb") != 0;
}

int TerminalColumns() {
    winsize size{};
    // The call can succeed and still report zero columns, which counts as unknown too.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// The last initialiser reads m_start, so m_start has to stay declared before m_lastDraw.
Progress::Progress(std::string what, size_t total, bool quiet)
    : m_what(std::move(what)),
      m_total(total),
      m_quiet(quiet),
      m_terminal(CursorTerminal()),
      m_start(std::chrono::steady_clock::now()),
      m_lastDraw(m_start - kRedraw) {
    if (!m_quiet && m_terminal) SetStatusLine(this);
}

Progress::~Progress() {
    // Ending the line first clears m_barShown, so an Erase or Redraw that still arrives before the
    // line is unregistered does nothing.
    Finish();
    if (!m_quiet && m_terminal) SetStatusLine(nullptr);
}

void Progress::Update(size_t done) {
    m_done = done;
    if (m_quiet) return;
    if (m_terminal) {
        const auto now = std::chrono::steady_clock::now();
        // The last update is drawn whatever the gap, or the bar could stop short of 100 %.
        if (now - m_lastDraw >= kRedraw || done == m_total) {
            m_lastDraw = now;
            Draw();
        }
        return;
    }
    // Rounded down: 3500 of 10000 bytes is step 3, shown as 30 %. A jump over several steps prints
    // one line, and a zero total counts as complete instead of dividing by zero.
    const int tenths = m_total ? static_cast<int>(done * 10 / m_total) : 10;
    if (tenths > m_tenthsShown) {
        m_tenthsShown = tenths;
        std::fprintf(stderr, "%s: %3d%% (%zu of %zu bytes)\n", m_what.c_str(), tenths * 10, done,
                     m_total);
    }
}

void Progress::Draw() {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    const double rate = seconds > 0 ? m_done / seconds : 0;
    const int percent = m_total ? static_cast<int>(m_done * 100 / m_total) : 100;
    char left[32] = "--:--";
    if (rate > 0) {
        // The rate is the average since m_start, and the result is rounded to whole seconds: 30000
        // bytes left at 400 bytes/s is 75 s, shown as 1:15. The difference is unsigned, so this
        // counts on m_done not exceeding m_total.
        const long secs = static_cast<long>((m_total - m_done) / rate + 0.5);
        std::snprintf(left, sizeof left, "%ld:%02ld", secs / 60, secs % 60);
    }
    char figures[160];
    std::snprintf(figures, sizeof figures, " %3d%%  %zu/%zu bytes  %.1f KiB/s  %s left", percent,
                  m_done, m_total, rate / 1024, left);
    // The line stays one column short of the width, so the terminal never wraps it;
    // the bar shrinks first, then the figures are cut.
    const int columns = TerminalColumns() - 1;
    // The three extra columns are the space and the two brackets around the bar.
    const int fixed = static_cast<int>(m_what.size()) + 3;
    // On 80 columns, with an 11-character m_what and 45 characters of figures, this is 79 - 14 -
    // 45 = 20; at 45 % nine of the 20 cells are filled.
    int barWidth = std::min(kMaxBarWidth, columns - fixed - static_cast<int>(std::strlen(figures)));
    std::string line = m_what;
    if (barWidth >= kMinBarWidth) {
        std::string bar(static_cast<size_t>(barWidth), ' ');
        for (int i = 0; i < barWidth * percent / 100; ++i) bar[static_cast<size_t>(i)] = '#';
        line += " [" + bar + "]";
    }
    line += figures;
    // Only reached with the bar already dropped, since a bar that was drawn was sized to fit.
    if (static_cast<int>(line.size()) > columns) {
        char percentText[8];
        std::snprintf(percentText, sizeof percentText, " %3d%%", percent);
        line = FitLeft(m_what, percentText, columns);
    }
    // The escape clears what a longer previous line left behind. No newline follows, so the cursor
    // stays on the bar's line, where Erase expects it.
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
    m_barShown = true;
}

void Progress::Erase() {
    // m_barShown stays set, which is how Redraw knows there is a bar to bring back.
    if (m_barShown) std::fputs("\r\x1b[K", stderr);
}

void Progress::Redraw() {
    if (m_barShown) Draw();
}

void Progress::Note(const std::string& line) {
    if (m_quiet) return;
    ErrorLine(line);
}

void Progress::Finish() {
    if (m_barShown) std::fputc('\n', stderr);
    // Makes a second call harmless: the destructor's Finish adds no other newline after an
    // explicit one.
    m_barShown = false;
}

}  // namespace cli

namespace cli {

ProgressBoard::ProgressBoard(const std::vector<std::string>& labels, bool quiet)
    : m_quiet(quiet), m_terminal(CursorTerminal()) {
    size_t width = 0;
    for (const std::string& label : labels) width = std::max(width, label.size());
    m_slots.reserve(labels.size());
    // Labels are padded to the longest so the bars line up. Slots are added only here, so the
    // references slot() hands out stay valid as long as the board.
    for (const std::string& label : labels)
        m_slots.emplace_back(*this, label + std::string(width - label.size(), ' '));
    m_lastDraw = std::chrono::steady_clock::now() - kRedraw;
    if (!m_quiet && m_terminal) SetStatusLine(this);
}

ProgressBoard::~ProgressBoard() {
    if (!m_quiet && m_terminal) SetStatusLine(nullptr);
}

std::string ProgressBoard::Slot::Text(int columns) const {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    // A slot has a zero total until SetTotal, so it shows 0 % while it waits for its transfer.
    const int percent = m_total ? static_cast<int>(m_done * 100 / m_total) : 0;
    std::string bar(10, ' ');
    for (int i = 0; i < percent / 10; ++i) bar[static_cast<size_t>(i)] = '#';
    char figures[128];
    std::snprintf(figures, sizeof figures, " [%s] %3d%%  %zu/%zu bytes  %.1f KiB/s", bar.c_str(),
                  percent, m_done, m_total, seconds > 0 ? m_done / seconds / 1024 : 0.0);
    std::string line = m_label + figures;
    if (static_cast<int>(line.size()) <= columns) return line;
    // Too narrow: the figures go first, then the bar; the percentage stays.
    char percentText[8];
    std::snprintf(percentText, sizeof percentText, " %3d%%", percent);
    const std::string withBar = " [" + bar + "]" + percentText;
    // FitLeft keeps the end of the label, which must be the port name and not the padding.
    std::string label = m_label;
    while (!label.empty() && label.back() == ' ') label.pop_back();
    constexpr int kShortestLabel = 12;
    // The bar with its percentage takes 18 columns, so it is kept from 30 columns upwards.
    if (columns - static_cast<int>(withBar.size()) >= kShortestLabel)
        return FitLeft(label, withBar, columns);
    return FitLeft(label, percentText, columns);
}

void ProgressBoard::Slot::SetTotal(size_t total) {
    // Another port's thread may be drawing this slot, as a redraw reads them all.
    std::lock_guard<std::mutex> lock(OutputMutex());
    m_total = total;
    m_start = std::chrono::steady_clock::now();  // the rate counts the transfer alone
}

void ProgressBoard::Slot::Update(size_t done) {
    std::lock_guard<std::mutex> lock(OutputMutex());
    m_done = done;
    m_board.Changed(*this);
}

void ProgressBoard::Slot::Note(const std::string& line) {
    if (m_board.m_quiet) return;
    ErrorLine(m_label + "  " + line);
}

// Called with OutputMutex held.
void ProgressBoard::Changed(Slot& slot) {
    if (m_quiet) return;
    if (!m_terminal) {
        const int tenths = slot.m_total ? static_cast<int>(slot.m_done * 10 / slot.m_total) : 10;
        if (tenths > slot.m_tenthsShown) {
            slot.m_tenthsShown = tenths;
            std::fprintf(stderr, "%s  programming %3d%% (%zu of %zu bytes)\n", slot.m_label.c_str(),
                         tenths * 10, slot.m_done, slot.m_total);
        }
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // One timer serves the whole board, so more ports do not mean more redraws. A skipped update
    // is not lost: m_done is stored and the next draw shows it.
    if (now - m_lastDraw < kRedraw && slot.m_done != slot.m_total) return;
    m_lastDraw = now;
    Erase();
    Redraw();
}

void ProgressBoard::Erase() {
    // Without a board on screen, moving up would wipe unrelated lines above the cursor.
    if (!m_shown) return;
    std::fputs("\r\x1b[K", stderr);
    // The cursor rests on the last slot's line; with three slots it climbs twice and ends on the
    // first, ready for Redraw.
    for (size_t i = 1; i < m_slots.size(); ++i) std::fputs("\x1b[A\x1b[K", stderr);
    m_shown = false;
}

void ProgressBoard::Redraw() {
    if (m_quiet || !m_terminal) return;
    // A wrapped line would take two rows, while Erase climbs one row per slot.
    const int columns = TerminalColumns() - 1;
    std::string text = "\r";
    for (size_t i = 0; i < m_slots.size(); ++i)
        text += (i ? "\n" : "") + m_slots[i].Text(columns) + "\x1b[K";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    m_shown = true;
}

void ProgressBoard::Finish() {
    std::lock_guard<std::mutex> lock(OutputMutex());
    if (m_quiet || !m_terminal) return;
    // Drawn once more regardless of the timer, so updates held back by the gap appear in the final
    // lines.
    Erase();
    Redraw();
    std::fputc('\n', stderr);
    m_shown = false;
}

}  // namespace cli
