// What kind of failure a failed call's text describes: the exit status that
// tells it apart for scripts, and one line saying what was tried and what to
// do. The rows are the exit lines of tools/result_codes.txt, which the Python
// package reads as well.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace molvane_cli {

struct FailureRow {
    int status;
    const char* kind;     // connection, timeout, permission, notfound, auth or -
    const char* methods;  // space-separated method names, or *
    const char* step;     // the start of the text, or *
    const char* code;     // the error code's name, or *
    const char* reply;    // the FTP server's reply code, or *
    const char* hint;
};

std::span<const FailureRow> FailureTable();

// The exit statuses molvane gives and what each means, in ascending order:
// --help, the manual page and README list these.
struct ExitStatus {
    int status;
    const char* meaning;
};
std::span<const ExitStatus> ExitStatusTable();

// The first row that matches the failed call of method with this text (the
// component's own), or null.
const FailureRow* ClassifyFailure(std::string_view method, std::string_view description);

// Where a call went, for a hint.
struct Attempt {
    std::string host;
    int port = 0;
    std::string proxy;  // the proxy the call went through, without credentials; empty for none
    std::string local;  // the local path as the user gave it
    std::string root;   // the machine state's folder
};

// The target of a call to url by method: its host and port (FTP always on
// 21), and the proxy the platform takes for it from the environment.
Attempt AttemptFor(std::string_view method, std::string_view url);

// A row's hint with its {tried}, {host}, {local} and {root} filled in.
std::string FillHint(std::string_view hint, const Attempt& attempt);

// A line about the URL itself, whatever the failure: an HTTP method given an
// ftp:// URL (or the other way round), an FTP URL with a port it does not
// use. Empty when there is nothing to say.
std::string UrlNote(std::string_view method, std::string_view url);

}  // namespace molvane_cli
