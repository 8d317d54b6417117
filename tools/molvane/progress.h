// What molvane shows of OnProgress: one line per event (--events), or a
// progress bar redrawn in place on a terminal.
#pragma once

#include <platform/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace molvane_cli {

// "OnProgress 3 1048576 10240": the three values as received.
std::string EventLine(LONG progressCode, LONG totalBytes, LONG bytesSoFar);

// "1.5 MiB", "512 B".
std::string FormatBytes(std::uint64_t bytes);
// "0:07", "1:02:03".
std::string FormatDuration(double seconds);

// One line of the bar, at most width columns. total 0 means the total is
// unknown: then no percentage and no time left. seconds is the time since
// the transfer began; done marks the final line.
std::string FormatBar(std::uint64_t total, std::uint64_t soFar, double seconds, bool done,
                      int width);

// Draws the bar on a terminal. Byte counts arrive as 32-bit signed values;
// counts of 2 GiB or more arrive negative and are read back as unsigned.
class ProgressBar {
public:
    explicit ProgressBar(std::FILE* out);
    void OnProgress(LONG progressCode, LONG totalBytes, LONG bytesSoFar);
    // Ends the line if anything was drawn; call before any other output.
    void Finish();

private:
    void Draw(const std::string& line);
    int Width() const;

    std::FILE* m_out;
    bool m_drawn = false;
    bool m_started = false;
    std::chrono::steady_clock::time_point m_begin;
    std::chrono::steady_clock::time_point m_lastDraw;
};

}  // namespace molvane_cli
