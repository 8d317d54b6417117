#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <molvane/molvane.h>

namespace molvane_cli {

std::string EventLine(LONG progressCode, LONG totalBytes, LONG bytesSoFar)
{
    return "OnProgress " + std::to_string(progressCode) + " " + std::to_string(totalBytes) + " " +
           std::to_string(bytesSoFar);
}

std::string FormatBytes(std::uint64_t bytes)
{
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string FormatDuration(double seconds)
{
    if (!(seconds >= 0)) seconds = 0;
    const auto total = static_cast<std::uint64_t>(std::llround(seconds));
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                      static_cast<unsigned long long>(total / 3600),
                      static_cast<unsigned long long>(total / 60 % 60),
                      static_cast<unsigned long long>(total % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(total / 60),
                      static_cast<unsigned long long>(total % 60));
    }
    return text;
}

std::string FormatBar(std::uint64_t total, std::uint64_t soFar, double seconds, bool done,
                      int width)
{
    const bool known = total > 0;
    std::string tail;
    if (known) {
        const std::uint64_t shown = std::min(soFar, total);
        const int percent = static_cast<int>(shown * 100 / total);
        char pct[8];
        std::snprintf(pct, sizeof pct, "%3d%%", percent);
        tail = std::string(pct) + "  " + FormatBytes(soFar) + " / " + FormatBytes(total);
    } else {
        tail = FormatBytes(soFar);
    }
    // A rate from the first few milliseconds says nothing.
    const bool rated = seconds >= 0.2 && soFar > 0;
    const double rate = rated ? static_cast<double>(soFar) / seconds : 0.0;
    if (rated) tail += "  " + FormatBytes(static_cast<std::uint64_t>(rate)) + "/s";
    if (done) {
        tail += "  done in " + FormatDuration(seconds);
    } else if (known && rated && soFar < total) {
        tail += "  " + FormatDuration(static_cast<double>(total - soFar) / rate) + " left";
    }

    // The bar takes whatever room the figures leave, within limits.
    const int room = width - static_cast<int>(tail.size()) - 3;
    if (known && room >= 10) {
        const int cells = std::min(room, 40);
        const auto filled =
            static_cast<int>(std::min(soFar, total) * static_cast<std::uint64_t>(cells) / total);
        return "[" + std::string(filled, '#') + std::string(cells - filled, '-') + "] " + tail;
    }
    if (static_cast<int>(tail.size()) > width && width > 0) tail.resize(width);
    return tail;
}

ProgressBar::ProgressBar(std::FILE* out) : m_out(out) {}

int ProgressBar::Width() const
{
    winsize ws{};
    if (::ioctl(::fileno(m_out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col - 1;
    return 79;
}

void ProgressBar::Draw(const std::string& line)
{
    // Carriage return, the line, and erase whatever a longer line left.
    std::fprintf(m_out, "\r%s\x1b[K", line.c_str());
    std::fflush(m_out);
    m_drawn = true;
    m_lastDraw = std::chrono::steady_clock::now();
}

void ProgressBar::OnProgress(LONG progressCode, LONG totalBytes, LONG bytesSoFar)
{
    const auto now = std::chrono::steady_clock::now();
    const auto total = static_cast<std::uint64_t>(static_cast<std::uint32_t>(totalBytes));
    const auto soFar = static_cast<std::uint64_t>(static_cast<std::uint32_t>(bytesSoFar));
    switch (progressCode) {
    case cnvConnecting:
        Draw("connecting");
        return;
    case cnvSendingRequest:
        Draw("sending request");
        return;
    case cnvTransferring:
        if (!m_started) {
            m_started = true;
            m_begin = now;
        } else if (now - m_lastDraw < std::chrono::milliseconds(100)) {
            return;  // redrawing faster than the eye helps nobody
        }
        break;
    case cnvComplete:
        if (!m_started) {
            Draw("done");
            return;
        }
        break;
    default:
        return;
    }
    const double seconds = std::chrono::duration<double>(now - m_begin).count();
    Draw(FormatBar(total, soFar, seconds, progressCode == cnvComplete, Width()));
}

void ProgressBar::Finish()
{
    if (m_drawn) {
        std::fputc('\n', m_out);
        std::fflush(m_out);
        m_drawn = false;
    }
}

}  // namespace molvane_cli
