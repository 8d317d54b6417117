#include "options.h"

#include <algorithm>

namespace molvane_cli {

namespace {

constexpr int kMaxRetries = 1000;
// The limit of 3600 seconds is also written out in the --retry-delay error text, so the two must
// change together.
constexpr std::int64_t kMaxRetryDelayMs = 3600 * 1000;

// A whole number of at most 10 digits.
std::optional<std::int64_t> ParseWhole(const std::string& text)
{
    // Ten digits keep the value below 10^10, so neither the sum here nor the multiplication by
    // 1000 in ParseSeconds can overflow 64 bits. Signs and spaces are refused as non-digits.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The option takes a value: from "--name=value" or from the next word.
bool TakeValue(const std::vector<std::string>& words, std::size_t& i, const std::string& name,
               const std::string& what, const std::optional<std::string>& inline_, std::string& value,
               std::string& error)
{
    if (inline_) {
        value = *inline_;
    } else if (i + 1 < words.size()) {
        value = words[++i];
    } else {
        error = name + " needs " + what;
        return false;
    }
    return true;
}

// A timeout option's seconds, into the one it sets.
bool TakeTimeout(const char* name, const std::string& value, std::optional<std::int64_t>& into, std::string& error)
{
    const auto ms = ParseSeconds(value);
    if (!ms || *ms < 1 || *ms > kMaxTimeoutMs) {
        error = std::string(name) + " takes seconds above 0, at most 2147483 (such as 10 or 0.5), not '" + value + "'";
        return false;
    }
    into = *ms;
    return true;
}

using Kind = OptionRow::Kind;

const OptionRow kOptions[] = {
    {"--progid", 0, "PROGID", "create this class instead of Molvane.Conveyor", Kind::Value, nullptr,
     [](const std::string& value, Options& opt, std::string& error) {
         if (value.empty()) {
             error = "--progid needs a PROGID";
             return false;
         }
         opt.progid = value;
         opt.progidGiven = true;
         return true;
     }},
    {"--events", 0, nullptr,
     "write every OnProgress event to standard error as one\n"
     "line: OnProgress <progressCode> <totalBytes> <bytesSoFar>\n"
     "(decimal, as received). Without it a progress bar is\n"
     "drawn when standard error is a terminal, else nothing.",
     Kind::Flag, &Options::events, nullptr},
    {"--stored-password", 0, nullptr,
     "for a method with a user name and no password, fetch\n"
     "the password stored for the URL's host and that user\n"
     "(RetrievePassword) and pass it on",
     Kind::Flag, &Options::storedPassword, nullptr},
    {"--fail", 0, nullptr,
     "an HTTP status of 400 or more ends with exit status 22\n"
     "(the status is still printed; a download writes no\n"
     "file for it). Without --fail any status is a success.",
     Kind::Flag, &Options::fail, nullptr},
    {"--retry", 0, "N",
     "make a call that failed for a transient reason again,\n"
     "up to N times: connection refused, reset or aborted,\n"
     "a timeout, a host name not resolved, an FTP reply 4xx,\n"
     "an HTTP status 408, 429 or 503 (after the server's\n"
     "Retry-After, at most 600 s), and with --fail any\n"
     "HTTP status 5xx. Each retry is announced on standard\n"
     "error. A download to standard output is not retried\n"
     "once part of it was written.",
     Kind::Value, nullptr,
     [](const std::string& value, Options& opt, std::string& error) {
         const auto n = ParseWhole(value);
         if (!n || *n > kMaxRetries) {
             error = "--retry takes a whole number from 0 to " + std::to_string(kMaxRetries) + ", not '" + value +
                     "'";
             return false;
         }
         opt.retries = static_cast<int>(*n);
         return true;
     }},
    {"--retry-delay", 0, "SECONDS",
     "the wait before the first retry (default 1), doubled\n"
     "for each one after it, at most 600",
     Kind::Value, nullptr,
     [](const std::string& value, Options& opt, std::string& error) {
         const auto ms = ParseSeconds(value);
         if (!ms || *ms > kMaxRetryDelayMs) {
             error = "--retry-delay takes seconds from 0 to 3600 (such as 2 or 0.5), not '" + value + "'";
             return false;
         }
         opt.retryDelayMs = *ms;
         return true;
     }},
    {"--connect-timeout", 0, "SECONDS",
     "fail a connection not made in this time (default 60);\n"
     "sets MOLVANE_INTERNET_CONNECT_TIMEOUT_MS",
     Kind::Value, nullptr,
     [](const std::string& value, Options& opt, std::string& error) {
         return TakeTimeout("--connect-timeout", value, opt.connectTimeoutMs, error);
     }},
    {"--timeout", 0, "SECONDS",
     "fail a transfer that stalls this long (default 30):\n"
     "one that moves fewer than 16 bytes a second over that\n"
     "time; sets MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS",
     Kind::Value, nullptr,
     [](const std::string& value, Options& opt, std::string& error) {
         return TakeTimeout("--timeout", value, opt.receiveTimeoutMs, error);
     }},
    {"--verbose", 'v', nullptr,
     "write a wire trace to standard error: connects, the TLS\n"
     "outcome, request lines and headers sent and received,\n"
     "FTP commands and replies; no bodies, and passwords and\n"
     "Authorization values masked. Sets MOLVANE_TRACE=1;\n"
     "no progress bar is drawn.",
     Kind::Flag, &Options::verbose, nullptr},
    {"--max-time", 0, "SECONDS",
     "end the command, retries included, once it has run\n"
     "this long (exit status 28)",
     Kind::Value, nullptr,
     [](const std::string& value, Options& opt, std::string& error) {
         return TakeTimeout("--max-time", value, opt.maxTimeMs, error);
     }},
    {"--atomic", 0, nullptr,
     "download into a temporary file beside LOCALPATH and\n"
     "rename it over LOCALPATH once complete: a failure\n"
     "keeps the previous copy",
     Kind::Flag, &Options::atomic, nullptr},
    {"--remote-name", 'O', nullptr,
     "take LOCALPATH from the URL's last segment, in the\n"
     "current folder (refused when there is none, or ..)",
     Kind::Flag, &Options::remoteName, nullptr},
    {"--create-dirs", 0, nullptr, "make the missing folders of LOCALPATH", Kind::Flag, &Options::createDirs, nullptr},
    {"--quiet", 'q', nullptr, "draw no progress bar", Kind::Flag, &Options::quiet, nullptr},
    {"--silent", 's', nullptr,
     "no progress bar and no HTTP status; errors are still\n"
     "shown",
     Kind::Flag, &Options::silent, nullptr},
    {"--continue", 0, nullptr,
     "DownloadFile (or FTPGetFile) goes on from the length of\n"
     "LOCALPATH: it calls ResumeDownload; with --fail, 416 for\n"
     "a file that is complete already is a success",
     Kind::Flag, &Options::resume, nullptr},
    // Read where short options are: it takes - alone, the offset being
    // always the local file's length.
    {"-C", 0, "-", "the same as --continue", Kind::Value, nullptr,
     [](const std::string& value, Options& opt, std::string& error) {
         if (value != "-") {
             error = "-C takes - (go on from the local file's length)";
             return false;
         }
         opt.resume = true;
         return true;
     }},
    {"--help", 'h', nullptr, "show this text", Kind::Help, nullptr, nullptr},
    {"--version", 0, nullptr, "show the version", Kind::Version, nullptr, nullptr},
};

const OptionRow* FindLong(const std::string& name)
{
    for (const OptionRow& row : kOptions)
        if (name == row.name) return &row;
    return nullptr;
}

const OptionRow* FindShort(char c)
{
    for (const OptionRow& row : kOptions)
        if (row.shortForm == c) return &row;
    return nullptr;
}

// What a missing value is called in the message: "--retry needs a number N".
std::string Needed(const OptionRow& row)
{
    const std::string argument = row.argument;
    if (argument == "SECONDS") return argument;
    if (argument == "N") return "a number N";
    return "a " + argument;
}

}  // namespace

// Works digit by digit in integers, so no floating-point rounding enters. ".5" gives 500 and "2."
// gives 2000, while "." and an empty text are refused.
std::optional<std::int64_t> ParseSeconds(const std::string& text)
{
    const auto dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    if (whole.empty() && fraction.empty()) return std::nullopt;
    const auto seconds = whole.empty() ? std::optional<std::int64_t>(0) : ParseWhole(whole);
    if (!seconds || fraction.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    std::int64_t ms = *seconds * 1000;
    for (std::size_t k = 0; k < fraction.size(); ++k) {
        const int digit = fraction[k] - '0';
        // The first three decimals weigh 100, 10 and 1 ms: "2.25" gives 2000 + 200 + 50 = 2250.
        if (k < 3) {
            ms += digit * (k == 0 ? 100 : k == 1 ? 10 : 1);
        } else if (digit != 0) {
            // Below a millisecond: round up, so that a short wait never becomes none.
            ++ms;
            // One extra millisecond covers the whole remainder: "0.00049" gives 1, while "1.2500"
            // stays 1250.
            break;
        }
    }
    return ms;
}

bool ValidTimeoutMs(const std::string& text)
{
    // The text is in whole milliseconds here, unlike the command-line timeouts, which are in
    // seconds.
    const auto ms = ParseWhole(text);
    return ms && *ms >= 1 && *ms <= kMaxTimeoutMs;
}

std::span<const OptionRow> OptionTable() { return kOptions; }

std::string OptionHelp()
{
    // The name in a column of 22, the text beside it; a longer name stands
    // on a line of its own.
    constexpr std::size_t kColumn = 22;
    std::string text = "Options:\n";
    for (const OptionRow& row : kOptions) {
        std::string head = "  ";
        if (row.shortForm) head += std::string("-") + row.shortForm + ", ";
        head += row.name;
        if (row.argument) head += std::string(" ") + row.argument;
        if (head.size() < kColumn) head.resize(kColumn, ' ');
        else head += "\n" + std::string(kColumn, ' ');
        std::string_view help = row.help;
        for (std::size_t cut; (cut = help.find('\n')) != std::string_view::npos; help.remove_prefix(cut + 1)) {
            head.append(help.substr(0, cut));
            head += "\n" + std::string(kColumn, ' ');
        }
        text += head.append(help) + "\n";
    }
    return text;
}

Parsed ParseCommandLine(const std::vector<std::string>& words, Options& opt, std::string& error)
{
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (optionsEnded || w.size() < 2 || w[0] != '-') {
            positional.push_back(w);
            continue;
        }
        if (w == "--") {
            optionsEnded = true;
            continue;
        }
        if (w[1] != '-') {
            // Short options, which may stand together: -vq.
            for (std::size_t k = 1; k < w.size(); ++k) {
                if (w[k] == 'C') {
                    // -C - only: the offset is always the local file's length.
                    if (k + 1 == w.size() && i + 1 < words.size() && words[i + 1] == "-") {
                        opt.resume = true;
                        ++i;
                        break;
                    }
                    error = "-C takes - (go on from the local file's length)";
                    return Parsed::Usage;
                }
                const OptionRow* row = FindShort(w[k]);
                if (row && row->kind == Kind::Help) return Parsed::Help;
                if (!row || row->kind != Kind::Flag) {
                    error = std::string("unknown option -") + w[k];
                    return Parsed::Usage;
                }
                opt.*(row->flag) = true;
            }
            continue;
        }
        const auto eq = w.find('=');
        const std::string name = w.substr(0, eq);
        const std::optional<std::string> inline_ =
            eq == std::string::npos ? std::nullopt : std::optional<std::string>(w.substr(eq + 1));
        const OptionRow* row = FindLong(name);
        if (!row) {
            error = "unknown option " + name;
            return Parsed::Usage;
        }
        switch (row->kind) {
        case Kind::Help: return Parsed::Help;
        case Kind::Version: return Parsed::Version;
        case Kind::Flag:
            if (inline_) {
                error = name + " takes no value";
                return Parsed::Usage;
            }
            opt.*(row->flag) = true;
            break;
        case Kind::Value: {
            std::string value;
            if (!TakeValue(words, i, name, Needed(*row), inline_, value, error) || !row->take(value, opt, error))
                return Parsed::Usage;
            break;
        }
        }
    }
    if (positional.empty() || positional[0].empty()) {
        error = "no method given";
        return Parsed::Usage;
    }
    opt.method = positional[0];
    opt.args.assign(positional.begin() + 1, positional.end());
    if (opt.resume) {
        std::string m = opt.method;
        std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
        if (m != "downloadfile" && m != "ftpgetfile") {
            error = "--continue is for DownloadFile and FTPGetFile only";
            return Parsed::Usage;
        }
        if (opt.args.size() > 1 && opt.args[1] == "-") {
            error = "--continue needs a LOCALPATH to go on from, not standard output";
            return Parsed::Usage;
        }
        // Remote's resuming download, found there as a method Conveyor lacks.
        opt.method = "ResumeDownload";
    }
    return Parsed::Run;
}

}  // namespace molvane_cli
