// What molvane shows of OnProgress: one line per event (--events), or a
// progress bar redrawn in place on a terminal.
#pragma once

#include <platform/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

namespace molvane_cli {

// "OnProgress 3 1048576 10240": the three values as received.
std::string EventLine(LONG progressCode, LONG totalBytes, LONG bytesSoFar);

// "1.5 MiB", "512 B".
std::string FormatBytes(std::uint64_t bytes);
// "0:07", "1:02:03".
std::string FormatDuration(double seconds);

// One line of the bar, at most width columns. total 0 means the total is
// unknown: then no percentage and no time left. rate is in bytes per
// second, negative when not known yet; seconds is the time since the
// transfer began; done marks the final line, which gives the average rate.
std::string FormatBar(std::uint64_t total, std::uint64_t soFar, double rate, double seconds,
                      bool done, int width);

// The count of bytes so far, past 4 GiB: the events carry its low 32 bits,
// and as it only grows within a transfer, a value below the last one means
// it went past a multiple of 4 GiB. Events come far more often than every
// 4 GiB.
class ByteCount {
public:
    std::uint64_t Update(LONG bytesSoFar);
    std::uint64_t value() const { return m_high | m_last; }

private:
    std::uint32_t m_last = 0;
    std::uint64_t m_high = 0;
};

// The total a 32-bit figure stands for: the smallest that agrees with it in
// its low 32 bits and is not below the count so far; 0 (unknown) stays 0.
std::uint64_t WidenTotal(LONG totalBytes, std::uint64_t soFar);

// Bytes per second over the last few seconds, so that the rate shown is the
// current one, not an average since the start.
class RateMeter {
public:
    void Add(double seconds, std::uint64_t bytes);
    // Negative until the samples span enough time to say anything.
    double Rate() const;

private:
    std::deque<std::pair<double, std::uint64_t>> m_samples;
};

// Whether a terminal of this TERM draws escape sequences: a dumb terminal
// (or none named) gets only carriage returns and spaces.
bool TerminalTakesEscapes(const char* term);

// Draws the bar on a terminal. knownTotal, when not 0, is the size the
// caller knows from elsewhere (an upload's local file): it wins over the
// 32-bit total when the two agree in their low 32 bits.
class ProgressBar {
public:
    ProgressBar(std::FILE* out, bool escapes, std::uint64_t knownTotal = 0);
    void OnProgress(LONG progressCode, LONG totalBytes, LONG bytesSoFar);
    // Ends the line if anything was drawn; call before any other output.
    void Finish();
    // A line of the caller's own in the bar's place ("sending 3.0 MiB, 0:05").
    void Note(const std::string& line) { Draw(line); }

private:
    void Draw(const std::string& line);
    int Width() const;

    std::FILE* m_out;
    bool m_escapes;
    std::uint64_t m_knownTotal;
    ByteCount m_count;
    RateMeter m_rate;
    std::size_t m_drawnWidth = 0;
    bool m_drawn = false;
    bool m_started = false;
    std::chrono::steady_clock::time_point m_begin;
    std::chrono::steady_clock::time_point m_lastDraw;
};

}  // namespace molvane_cli
