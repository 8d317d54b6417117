// Reading an argument from standard input, one line at a time, without
// echo when standard input is a terminal.
#pragma once

#include <cstdio>
#include <string>

namespace molvane_cli {

enum class LineResult { Ok, End, Error };

// Reads one line from the descriptor, without its line end (LF or CR LF). When fd is a
// terminal, that terminal is opened by its name (or /dev/tty) for reading and
// writing: prompt is written there, not to standard error, and echo is off
// while the line is typed. End: the input ended before any character of the line.
LineResult ReadArgumentLine(int fd, const std::string& prompt, std::string& line);

// Overwrites a string's characters before it is freed.
void Wipe(std::string& s);
void Wipe(std::u16string& s);

}  // namespace molvane_cli
