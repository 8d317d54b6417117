// molvane's command line: options before or after METHOD, -- to end them,
// and the numbers some of them take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace molvane_cli {

struct Options {
    std::string progid = "Molvane.Conveyor";
    bool progidGiven = false;  // --progid: no other class is looked at
    bool events = false;
    bool storedPassword = false;
    bool fail = false;
    bool verbose = false;
    bool quiet = false;
    bool silent = false;      // -s: no status line, no bar; errors still shown
    bool atomic = false;      // a download goes to a temporary name, renamed on success
    bool remoteName = false;  // -O: the local file is named after the URL's last segment
    bool createDirs = false;  // the local file's missing folders are made
    std::optional<std::int64_t> maxTimeMs;  // the whole command, retries included
    bool resume = false;  // --continue, -C -: DownloadFile goes on from the local file
    int retries = 0;
    std::int64_t retryDelayMs = 1000;
    std::optional<std::int64_t> connectTimeoutMs;
    std::optional<std::int64_t> receiveTimeoutMs;
    std::string method;
    std::vector<std::string> args;
};

enum class Parsed { Run, Help, Version, Usage };

// Reads every word after the program's name. Usage: error holds the message.
Parsed ParseCommandLine(const std::vector<std::string>& words, Options& opt, std::string& error);

// Seconds as a decimal ("2", "0.25"), in whole milliseconds rounded up;
// nothing for any other form. Signs, exponents and spaces are not accepted.
std::optional<std::int64_t> ParseSeconds(const std::string& text);

// The longest timeout the platform takes, in milliseconds.
constexpr std::int64_t kMaxTimeoutMs = 2147483647;

// A timeout variable's value: whole milliseconds from 1 to kMaxTimeoutMs.
bool ValidTimeoutMs(const std::string& text);

}  // namespace molvane_cli
