// Progress display: bar on a terminal, 10 % steps on a pipe or file.
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace cli {
namespace {
constexpr auto kRedraw = std::chrono::milliseconds(200);
constexpr int kBarWidth = 24;
}  // namespace

Progress::Progress(std::string what, size_t total, bool quiet)
    : m_what(std::move(what)),
      m_total(total),
      m_quiet(quiet),
      m_terminal(isatty(STDERR_FILENO) == 1),
      m_start(std::chrono::steady_clock::now()),
      m_lastDraw(m_start - kRedraw) {}

Progress::~Progress() { Finish(); }

void Progress::Update(size_t done) {
    m_done = done;
    if (m_quiet) return;
    if (m_terminal) {
        const auto now = std::chrono::steady_clock::now();
        if (now - m_lastDraw >= kRedraw || done == m_total) {
            m_lastDraw = now;
            Draw();
        }
        return;
    }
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
    std::string bar(kBarWidth, ' ');
    for (int i = 0; i < kBarWidth * percent / 100; ++i) bar[i] = '#';
    char left[32] = "--:--";
    if (rate > 0) {
        const long secs = static_cast<long>((m_total - m_done) / rate + 0.5);
        std::snprintf(left, sizeof left, "%ld:%02ld", secs / 60, secs % 60);
    }
    std::fprintf(stderr, "\r%s [%s] %3d%%  %zu/%zu bytes  %.1f KiB/s  %s left \x1b[K",
                 m_what.c_str(), bar.c_str(), percent, m_done, m_total, rate / 1024, left);
    std::fflush(stderr);
    m_barShown = true;
}

void Progress::Note(const std::string& line) {
    if (m_quiet) return;
    if (m_barShown) std::fputs("\r\x1b[K", stderr);
    std::fprintf(stderr, "%s\n", line.c_str());
    if (m_barShown) Draw();
}

void Progress::Finish() {
    if (m_barShown) std::fputc('\n', stderr);
    m_barShown = false;
}

}  // namespace cli
