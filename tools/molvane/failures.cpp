/*
 * Turns the text of a failed component call into an exit status and advice. ClassifyFailure picks
 * a row of a fixed table by method, failing step, error code and server reply; AttemptFor works
 * out from the URL and the proxy variables which host, port and proxy were involved, and FillHint
 * puts them into a hint's placeholders. UrlNote stands apart and compares only the method with the
 * URL's scheme and port. Nothing is kept between calls, but the environment is read afresh each
 * time a proxy is looked up.
 */
#include "failures.h"

#include <cstdlib>
#include <string>

#include "members.h"
#include "result_text.h"

namespace molvane_cli {

namespace {

// The included list also holds entries of these two kinds; expanding them to nothing leaves only
// the exit rows in the array.
#define MV_RESULT(name, value, meaning)
#define MV_ERROR(name, value, meaning)
// The values fill FailureRow by position, so their order must follow the struct's fields.
#define MV_EXIT(status, kind, methods, step, code, reply, hint) {status, kind, methods, step, code, reply, hint},
// Order matters: ClassifyFailure returns the first row that fits, so a specific row must stand
// before a more general one.
constexpr FailureRow kRows[] = {
#include "result_codes.inc"
};
#undef MV_RESULT
#undef MV_ERROR
#undef MV_EXIT

constexpr ExitStatus kStatuses[] = {
    {0, "the call succeeded"},
    {1, "the call failed for a reason without a status of its own below"},
    {2, "usage error: an unknown option or method, a wrong number of arguments, an invalid value"},
    {3, "the URL cannot be used as written"},
    {5, "the proxy named in the environment cannot be used as written"},
    {6, "the host name (or the proxy's) could not be resolved"},
    {7, "nothing accepted the connection (the server's or the proxy's)"},
    {8, "the server's answer was not HTTP"},
    {9, "the FTP server refused access to the file"},
    {22, "--fail, and the server answered with an HTTP status of 400 or more"},
    {23, "the local file (or standard output) could not be written"},
    {26, "the local file (or standard input) could not be read"},
    {28, "timed out: the connection, a stalled transfer, or --max-time"},
    {35, "the TLS handshake failed"},
    {55, "the connection broke while the request or its body was sent"},
    {56, "the connection broke while the answer was received"},
    {60, "the server's certificate is not trusted"},
    {67, "the login was refused (user name or password)"},
    {78, "the FTP server has no such file"},
    {130, "SIGINT (Ctrl-C) came while the call ran or a retry waited: the call is ended at once, its "
          "failure is written, then a line saying what was left behind"},
    {143, "SIGTERM came, as for 130"},
};

std::string Lower(std::string_view s) { return AsciiLower(std::string(s)); }

// Looks for a whole word in a list parted by single spaces, ignoring case; "*" counts as a
// wildcard only when it is the entire list.
bool ListHas(std::string_view list, std::string_view word)
{
    if (list == "*") return true;
    const std::string want = Lower(word);
    std::size_t start = 0;
    while (start <= list.size()) {
        // The last word has no space after it. Without the min, end would be npos, end + 1 would
        // wrap to 0 and the loop would start over for ever.
        const std::size_t end = std::min(list.find(' ', start), list.size());
        if (Lower(list.substr(start, end - start)) == want) return true;
        start = end + 1;
    }
    return false;
}

// The code as the text gives it: a name, or digits for a code the
// component's table has no name for.
bool CodeMatches(std::string_view rowCode, std::string_view shown)
{
    if (rowCode == "*" || rowCode == shown) return true;
    // A row names its code, but the text may carry the number: the name is looked up and its
    // number compared as digits.
    for (const auto& e : ErrorCodeTable())
        if (rowCode == e.name) return shown == std::to_string(e.code);
    return false;
}

bool IsFtpMethod(std::string_view method) { return Lower(method).starts_with("ftp"); }

struct Url {
    std::string scheme, host;
    int port = 0;  // 0: none given
    bool valid = false;
};

// The scheme is filled in before the rest is checked, so a URL with a bad port comes back with
// valid false but its scheme known; UrlNote relies on that.
Url SplitUrl(std::string_view url)
{
    Url u;
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos) return u;
    u.scheme = Lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 3);
    // The path is cut off first, so that an @ or a colon in it is not taken for part of the host.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string_view portText;
    // A bracketed IPv6 address has colons of its own: "[::1]:8080" gives host "[::1]", brackets
    // kept, and port 8080.
    if (rest.starts_with("[")) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return u;
        u.host = std::string(rest.substr(0, close + 1));
        if (close + 1 < rest.size() && rest[close + 1] == ':') portText = rest.substr(close + 2);
    } else {
        const std::size_t c = rest.find(':');
        u.host = std::string(rest.substr(0, c));
        if (c != std::string_view::npos) portText = rest.substr(c + 1);
    }
    if (!portText.empty()) {
        // Five digits at most keep atoi within the range of int. A colon with nothing after it
        // never gets here and counts as no port.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string_view::npos) return u;
        u.port = std::atoi(std::string(portText).c_str());
    }
    u.valid = !u.host.empty();
    return u;
}

int DefaultPort(const std::string& scheme)
{
    return scheme == "https" ? 443 : scheme == "ftp" ? 21 : 80;
}

// no_proxy as the platform reads it, in its plain forms: *, a host, a
// domain (with or without its leading dot).
bool Unproxied(const std::string& host)
{
    const char* list = std::getenv("no_proxy");
    // The upper-case name is read only when the lower-case one is unset; one set to nothing still
    // wins and exempts no host.
    if (!list) list = std::getenv("NO_PROXY");
    if (!list) return false;
    const std::string h = Lower(host);
    std::string_view rest = list;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string entry = Lower(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
        while (!entry.empty() && entry.back() == ' ') entry.pop_back();
        while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (entry == "*" || entry == h) return true;
        if (!entry.empty() && h.size() > entry.size() && h.ends_with("." + entry)) return true;
    }
    return false;
}

// A proxy URL as shown: without its user and password.
std::string ShownProxy(std::string value)
{
    const std::size_t scheme = value.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t end = value.find_first_of("/?#", start);
    const std::size_t at = value.rfind('@', end == std::string::npos ? value.size() : end);
    if (at != std::string::npos && at >= start) value.erase(start, at + 1 - start);
    return value;
}

std::string ProxyFor(const Url& u)
{
    if (Unproxied(u.host)) return "";
    // The scheme's own variable first (http_proxy only in lower case, as
    // curl reads it), then all_proxy.
    const char* chosen = nullptr;
    // Stops at the first variable that is set, even to an empty value; an empty https_proxy thus
    // yields no proxy and keeps all_proxy from being tried.
    auto first = [&](std::initializer_list<const char*> names) {
        for (const char* n : names)
            if ((chosen = std::getenv(n))) return true;
        return false;
    };
    const bool found = u.scheme == "https" ? first({"https_proxy", "HTTPS_PROXY"})
                       : u.scheme == "ftp" ? first({"ftp_proxy"})
                                           : first({"http_proxy"});
    if (!found && !first({"all_proxy", "ALL_PROXY"})) return "";
    return ShownProxy(chosen);
}

}  // namespace

std::span<const FailureRow> FailureTable() { return kRows; }
std::span<const ExitStatus> ExitStatusTable() { return kStatuses; }

const FailureRow* ClassifyFailure(std::string_view method, std::string_view description)
{
    const std::size_t lineEnd = description.find('\n');
    const std::string_view first = description.substr(0, lineEnd);
    static constexpr std::string_view kMarker = "error code ";
    std::string_view code;
    // The last marker on the first line counts, should the message hold the words earlier too.
    // With no marker the code stays empty, and a row asking for a particular code does not match.
    if (const std::size_t at = first.rfind(kMarker); at != std::string_view::npos) {
        code = first.substr(at + kMarker.size());
        code = code.substr(0, code.find_first_of(" \t\r"));
    }
    std::string_view reply;
    if (lineEnd != std::string_view::npos) {
        // A server's reply is taken from the start of the second line: "550 No such file" gives
        // "550", while anything but three digits counts as no reply.
        reply = description.substr(lineEnd + 1, 3);
        if (reply.size() != 3 || reply.find_first_not_of("0123456789") != std::string_view::npos) reply = {};
    }
    for (const auto& row : kRows) {
        if (!ListHas(row.methods, method)) continue;
        // The step is compared as a prefix of the first line, case included, so the table must
        // spell it just as the message begins.
        if (std::string_view(row.step) != "*" && !first.starts_with(row.step)) continue;
        if (!CodeMatches(row.code, code)) continue;
        if (std::string_view(row.reply) != "*" && reply != row.reply) continue;
        return &row;
    }
    return nullptr;
}

// An unusable URL gives an Attempt with an empty host, which FillHint words as "the URL's host".
// The local and root fields are not set here.
Attempt AttemptFor(std::string_view method, std::string_view url)
{
    Attempt a;
    const Url u = SplitUrl(url);
    if (!u.valid) return a;
    a.host = u.host;
    // The FTP operations connect to port 21 whatever the URL says.
    a.port = IsFtpMethod(method) ? 21 : u.port ? u.port : DefaultPort(u.scheme);
    a.proxy = ProxyFor(u);
    return a;
}

std::string FillHint(std::string_view hint, const Attempt& attempt)
{
    std::string tried = "tried " + (attempt.host.empty() ? std::string("the URL's host")
                                                         : attempt.host + ":" + std::to_string(attempt.port));
    if (!attempt.proxy.empty()) tried += " through the proxy " + attempt.proxy;
    std::string out;
    // One pass from left to right: inserted values are not scanned again, so a file name
    // containing "{host}" stays as it is. Braces around an unknown name are copied through.
    for (std::size_t i = 0; i < hint.size();) {
        auto take = [&](std::string_view name, const std::string& value) {
            if (hint.substr(i).starts_with(name)) {
                out += value;
                i += name.size();
                return true;
            }
            return false;
        };
        if (take("{tried}", tried) || take("{host}", attempt.host) || take("{local}", attempt.local) ||
            take("{root}", attempt.root))
            continue;
        out.push_back(hint[i++]);
    }
    return out;
}

std::string UrlNote(std::string_view method, std::string_view url)
{
    const Url u = SplitUrl(url);
    if (u.scheme.empty()) return "";
    const std::string m = Lower(method);
    struct Pair {
        const char* http;
        const char* ftp;
    };
    static constexpr Pair kPairs[] = {
        {"downloadfile", "FTPGetFile"}, {"uploadfile", "FTPPutFile"}, {"delete", "FTPDeleteFile"}};
    if (u.scheme == "ftp") {
        for (const auto& p : kPairs)
            if (m == p.http) return std::string(method) + " speaks HTTP and HTTPS: for an ftp:// URL use " + p.ftp;
        if (m == "createfolder") return "CreateFolder speaks WebDAV over HTTP and HTTPS, not FTP";
    }
    if (IsFtpMethod(method)) {
        if (u.scheme == "http" || u.scheme == "https")
            return std::string(method) + " speaks FTP: for an " + u.scheme + ":// URL use " +
                   (m == "ftpgetfile" ? "DownloadFile" : m == "ftpputfile" ? "UploadFile" : "Delete");
        // An FTP method with an ftp URL passes the block above without a match and arrives here;
        // port 21 written out needs no note, since it is the one used.
        if (u.valid && u.port != 0 && u.port != 21)
            return "FTP operations always use port 21: the port " + std::to_string(u.port) +
                   " in the URL is not used";
    }
    return "";
}

}  // namespace molvane_cli
