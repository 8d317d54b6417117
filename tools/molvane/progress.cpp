/*
 * Turns progress events into text, either one plain line per event or a bar redrawn in place. For
 * a transfer event, OnProgress widens the 32-bit count first, then the total against that count,
 * adds a rate sample and hands the figures to FormatBar, whose line Draw writes. The formatting
 * functions keep no state. ProgressBar holds what lasts between events: the count, the samples,
 * the start time and the last line's width.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string_view>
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
    // The unit limit keeps the index inside units, so anything past TiB stays in TiB. 1536 bytes
    // gives "1.5 KiB".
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
    // The negated test also catches NaN, which a plain seconds < 0 would let through to llround.
    if (!(seconds >= 0)) seconds = 0;
    // Rounding comes before the split into fields, so 59.6 gives "1:00" and never "0:60".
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

std::string FormatBar(std::uint64_t total, std::uint64_t soFar, double rate, double seconds,
                      bool done, int width)
{
    const bool known = total > 0;
    std::string tail;
    if (known) {
        // Only the percentage and the bar use the clamped count; the figures in the tail show
        // soFar as it is.
        const std::uint64_t shown = std::min(soFar, total);
        // The cast drops the fraction, so 999 of 1000 bytes shows 99%, not 100%.
        const int percent = static_cast<int>(static_cast<double>(shown) * 100.0 / static_cast<double>(total));
        char pct[8];
        std::snprintf(pct, sizeof pct, "%3d%%", percent);
        tail = std::string(pct) + "  " + FormatBytes(soFar) + " / " + FormatBytes(total);
    } else {
        tail = FormatBytes(soFar);
    }
    // The final line gives the average; a rate from the first few
    // milliseconds says nothing.
    if (done) rate = seconds >= 0.2 && soFar > 0 ? static_cast<double>(soFar) / seconds : -1.0;
    const bool rated = rate > 0;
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
        const auto filled = static_cast<int>(static_cast<double>(std::min(soFar, total)) * cells /
                                             static_cast<double>(total));
        return "[" + std::string(filled, '#') + std::string(cells - filled, '-') + "] " + tail;
    }
    // A line that wrapped could not be redrawn, since a carriage return only goes back to the
    // start of the last row.
    if (static_cast<int>(tail.size()) > width && width > 0) tail.resize(width);
    return tail;
}

std::uint64_t ByteCount::Update(LONG bytesSoFar)
{
    // Past 2 GiB the LONG is negative, and the cast recovers the unsigned low half. If 4294967000
    // is followed by 500, m_high grows by 4294967296 and the count is 4294967796.
    const auto low = static_cast<std::uint32_t>(bytesSoFar);
    if (low < m_last) m_high += std::uint64_t{1} << 32;
    m_last = low;
    return value();
}

std::uint64_t WidenTotal(LONG totalBytes, std::uint64_t soFar)
{
    const auto low = static_cast<std::uint64_t>(static_cast<std::uint32_t>(totalBytes));
    // A total that is an exact multiple of 4 GiB also arrives as 0; OnProgress can then still use
    // m_knownTotal.
    if (low == 0) return 0;
    // Borrows the high half of soFar. With soFar at 5 GiB, a low half of 2 GiB gives 6 GiB, while
    // a low half of 100 falls below soFar and moves up to 8 GiB + 100.
    std::uint64_t total = (soFar & ~std::uint64_t{0xFFFFFFFF}) | low;
    if (total < soFar) total += std::uint64_t{1} << 32;
    return total;
}

void RateMeter::Add(double seconds, std::uint64_t bytes)
{
    // Times must not go backwards. With samples at 0, 1, 2, 3.5 and 4.2 s, the one at 0 is dropped
    // and the one at 1 becomes the base.
    m_samples.emplace_back(seconds, bytes);
    // Keep three seconds, and the sample just before them as the base.
    while (m_samples.size() > 2 && seconds - m_samples[1].first >= 3.0) m_samples.pop_front();
}

double RateMeter::Rate() const
{
    if (m_samples.size() < 2) return -1.0;
    const double span = m_samples.back().first - m_samples.front().first;
    // Also rules out a division by zero when the samples share one time. FormatBar leaves out a
    // negative rate.
    if (span < 0.2) return -1.0;
    return static_cast<double>(m_samples.back().second - m_samples.front().second) / span;
}

bool TerminalTakesEscapes(const char* term)
{
    return term && *term && std::string_view(term) != "dumb";
}

ProgressBar::ProgressBar(std::FILE* out, bool escapes, std::uint64_t knownTotal)
    : m_out(out), m_escapes(escapes), m_knownTotal(knownTotal)
{
}

int ProgressBar::Width() const
{
    winsize ws{};
    // Asked again at each drawing, so a resized window is followed. The last column stays free so
    // that a full line does not wrap.
    if (::ioctl(::fileno(m_out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col - 1;
    return 79;
}

void ProgressBar::Draw(const std::string& line)
{
    // Carriage return and the line; what a longer line left is erased, by
    // the terminal or, on a dumb one, with spaces.
    std::string text = "\r" + line;
    if (m_escapes) {
        text += "\x1b[K";
    } else if (line.size() < m_drawnWidth) {
        // A 30-character line after a 40-character one gets 10 spaces.
        text += std::string(m_drawnWidth - line.size(), ' ');
    }
    m_drawnWidth = line.size();
    std::fputs(text.c_str(), m_out);
    std::fflush(m_out);
    m_drawn = true;
    m_lastDraw = std::chrono::steady_clock::now();
}

void ProgressBar::OnProgress(LONG progressCode, LONG totalBytes, LONG bytesSoFar)
{
    const auto now = std::chrono::steady_clock::now();
    switch (progressCode) {
    case cnvConnecting:
        Draw("connecting");
        return;
    case cnvSendingRequest:
        Draw("sending request");
        return;
    case cnvTransferring:
        // Every event counts, drawn or not: none may be missed when the
        // count goes past 4 GiB.
        m_count.Update(bytesSoFar);
        // The first transfer event starts the clock and skips the 100 ms limit, so the bar
        // replaces "sending request" at once.
        if (!m_started) {
            m_started = true;
            m_begin = now;
        } else if (now - m_lastDraw < std::chrono::milliseconds(100)) {
            return;  // redrawing faster than the eye helps nobody
        }
        break;
    // The final event is never held back by the limit. If no transfer event came before it,
    // m_begin was never set, so there is no duration to show.
    case cnvComplete:
        m_count.Update(bytesSoFar);
        if (!m_started) {
            Draw("done");
            return;
        }
        break;
    default:
        return;
    }
    const double seconds = std::chrono::duration<double>(now - m_begin).count();
    const std::uint64_t soFar = m_count.value();
    std::uint64_t total = WidenTotal(totalBytes, soFar);
    // The known size is dropped once the count passes it, or when its low half differs from the
    // event's total.
    if (m_knownTotal >= soFar && (m_knownTotal & 0xFFFFFFFFu) == static_cast<std::uint32_t>(totalBytes))
        total = m_knownTotal;
    // Skipped events add no sample, which keeps the deque short.
    m_rate.Add(seconds, soFar);
    Draw(FormatBar(total, soFar, m_rate.Rate(), seconds, progressCode == cnvComplete, Width()));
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
