#include "options.h"

#include <algorithm>

namespace molvane_cli {

namespace {

constexpr int kMaxRetries = 1000;
constexpr std::int64_t kMaxRetryDelayMs = 3600 * 1000;

// A whole number of at most 10 digits.
std::optional<std::int64_t> ParseWhole(const std::string& text)
{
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
               const char* what, const std::optional<std::string>& inline_, std::string& value,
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

}  // namespace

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
        if (k < 3) {
            ms += digit * (k == 0 ? 100 : k == 1 ? 10 : 1);
        } else if (digit != 0) {
            // Below a millisecond: round up, so that a short wait never becomes none.
            ++ms;
            break;
        }
    }
    return ms;
}

bool ValidTimeoutMs(const std::string& text)
{
    const auto ms = ParseWhole(text);
    return ms && *ms >= 1 && *ms <= kMaxTimeoutMs;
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
                switch (w[k]) {
                case 'h': return Parsed::Help;
                case 'v': opt.verbose = true; break;
                case 'q': opt.quiet = true; break;
                case 's': opt.silent = true; break;
                case 'O': opt.remoteName = true; break;
                case 'C':
                    // -C - only: the offset is always the local file's length.
                    if (k + 1 == w.size() && i + 1 < words.size() && words[i + 1] == "-") {
                        opt.resume = true;
                        ++i;
                        break;
                    }
                    error = "-C takes - (go on from the local file's length)";
                    return Parsed::Usage;
                default:
                    error = std::string("unknown option -") + w[k];
                    return Parsed::Usage;
                }
            }
            continue;
        }
        const auto eq = w.find('=');
        const std::string name = w.substr(0, eq);
        const std::optional<std::string> inline_ =
            eq == std::string::npos ? std::nullopt : std::optional<std::string>(w.substr(eq + 1));
        bool* flag = nullptr;
        if (name == "--help") return Parsed::Help;
        if (name == "--version") return Parsed::Version;
        if (name == "--events") flag = &opt.events;
        if (name == "--stored-password") flag = &opt.storedPassword;
        if (name == "--fail") flag = &opt.fail;
        if (name == "--verbose") flag = &opt.verbose;
        if (name == "--quiet") flag = &opt.quiet;
        if (name == "--silent") flag = &opt.silent;
        if (name == "--atomic") flag = &opt.atomic;
        if (name == "--remote-name") flag = &opt.remoteName;
        if (name == "--create-dirs") flag = &opt.createDirs;
        if (name == "--continue") flag = &opt.resume;
        if (flag) {
            if (inline_) {
                error = name + " takes no value";
                return Parsed::Usage;
            }
            *flag = true;
            continue;
        }
        std::string value;
        if (name == "--progid") {
            if (!TakeValue(words, i, name, "a PROGID", inline_, value, error)) return Parsed::Usage;
            if (value.empty()) {
                error = "--progid needs a PROGID";
                return Parsed::Usage;
            }
            opt.progid = value;
            opt.progidGiven = true;
        } else if (name == "--retry") {
            if (!TakeValue(words, i, name, "a number N", inline_, value, error)) return Parsed::Usage;
            const auto n = ParseWhole(value);
            if (!n || *n > kMaxRetries) {
                error = "--retry takes a whole number from 0 to " + std::to_string(kMaxRetries) +
                        ", not '" + value + "'";
                return Parsed::Usage;
            }
            opt.retries = static_cast<int>(*n);
        } else if (name == "--retry-delay") {
            if (!TakeValue(words, i, name, "SECONDS", inline_, value, error)) return Parsed::Usage;
            const auto ms = ParseSeconds(value);
            if (!ms || *ms > kMaxRetryDelayMs) {
                error = "--retry-delay takes seconds from 0 to 3600 (such as 2 or 0.5), not '" + value + "'";
                return Parsed::Usage;
            }
            opt.retryDelayMs = *ms;
        } else if (name == "--connect-timeout" || name == "--timeout" || name == "--max-time") {
            if (!TakeValue(words, i, name, "SECONDS", inline_, value, error)) return Parsed::Usage;
            const auto ms = ParseSeconds(value);
            if (!ms || *ms < 1 || *ms > kMaxTimeoutMs) {
                error = name + " takes seconds above 0, at most 2147483 (such as 10 or 0.5), not '" +
                        value + "'";
                return Parsed::Usage;
            }
            (name == "--timeout"    ? opt.receiveTimeoutMs
             : name == "--max-time" ? opt.maxTimeMs
                                    : opt.connectTimeoutMs) = *ms;
        } else {
            error = "unknown option " + name;
            return Parsed::Usage;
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
        if (m != "downloadfile") {
            error = "--continue is for DownloadFile only";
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
