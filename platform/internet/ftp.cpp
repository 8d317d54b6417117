// The FTP client: one logged-in control connection per connection handle (a
// libcurl easy handle that keeps its connection between transfers), passive
// binary transfers that stream between the data connection and the local file,
// and the server's last reply kept for the calling thread (its assembly and
// the choice of the reply a step reports live in ftp_reply.cpp).
//
// Remote paths go to the server as given, relative to the login folder; a
// path that begins with '/' is absolute. Dot segments are the server's to
// resolve: "a/../b.txt" is sent as it is.
//
// Timeouts: the connection and the login together within the connect timeout;
// each reply within the receive timeout as a whole (libcurl counts it from the
// command, in whole seconds); a transfer fails once it has moved no byte for
// the receive timeout, however slowly it moves otherwise.
#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/utf.h"
#include "internet/curl_errors.h"
#include "internet/curl_options.h"
#include "internet/curl_owners.h"
#include "internet/ftp_client.h"
#include "internet/ftp_list.h"
#include "internet/ftp_reply.h"
#include "internet/host_name.h"
#include "internet/stall_clock.h"
#include "internet/trace.h"
#include "platform/fileapi.h"
#include "platform/kernel.h"
#include "platform/wininet.h"

namespace molvane::internet {
namespace {

// Large receive buffers keep big files moving at the speed of the link.
constexpr long kBufferSize = 512 * 1024;
// Uploads go in pieces small enough to stay in the CPU cache between the
// file read and the send: 64 KiB measured ~10% faster than 512 KiB.
constexpr long kUploadBufferSize = 64 * 1024;
// What the server may still say after a failed transfer; more is no reply.
constexpr std::size_t kMaxLateReply = 64 * 1024;
// How long a server may take with its final reply once the data connection
// has failed on our side. A server that refuses (a full quota, an abort)
// answers as it closes; one whose side never saw the failure (a reset that
// reached only us) is still waiting for data and will say nothing, and the
// whole receive timeout would be lost on it.
constexpr long kLateReplyWaitMs = 3000;

// Characters that would end a command early (and so let a file name or a
// login smuggle in commands of its own).
bool HasLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n", 0, 2) != std::string::npos ||
           text.find('\0') != std::string::npos;
}

// Every byte that is not unreserved travels percent-encoded, so that libcurl
// decodes the path back to exactly the caller's bytes: "a%20b" names a file
// called "a%20b", and ";type=a" is part of the name, not a transfer option.
std::string EncodePath(const std::string& path)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size() * 3);
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                           c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    // A leading '/' is the server's root: encoded, libcurl keeps it in the
    // command instead of taking it as the separator after the host.
    if (!out.empty() && out[0] == '/') out.replace(0, 1, "%2F");
    return out;
}

// "ftp://host:port" with the host checked by libcurl's own parser; empty when
// the name is not a valid host.
std::string BaseUrl(const std::u16string& host, INTERNET_PORT port)
{
    std::string name;
    if (!AsciiHostName(core::Utf8FromUtf16(host), &name) || name.empty()) return {};
    if (name.find(':') != std::string::npos && name.front() != '[') name = "[" + name + "]";
    const UrlPtr url = NewUrl();
    const std::string portText = std::to_string(port);
    if (!UrlOk(curl_url_set(url.get(), CURLUPART_SCHEME, "ftp", 0)) ||
        !UrlOk(curl_url_set(url.get(), CURLUPART_HOST, name.c_str(), 0)) ||
        !UrlOk(curl_url_set(url.get(), CURLUPART_PORT, portText.c_str(), 0)))
        return {};
    CurlText text;
    if (!UrlOk(curl_url_get(url.get(), CURLUPART_URL, &text.text, 0)) || !text.text) return {};
    std::string out(text.text);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

// Wipes a copy of a secret when it goes out of scope.
struct WipedString {
    std::string value;
    ~WipedString()
    {
        if (!value.empty()) explicit_bzero(value.data(), value.size());
    }
};

// The data connection of one step: due from a passive reply until it is
// open. Between a preliminary reply (150) to a transfer whose data connection
// is open and the next reply, that connection carries the file: the time
// since it last moved a byte.
struct TransferWatch {
    bool dataDue = false;
    bool dataOpened = false;
    bool active = false;
    curl_off_t moved = 0;  // bytes down and up so far in this step
    Clock::time_point since;
};

class FtpConnection : public Handle {
public:
    explicit FtpConnection(std::shared_ptr<CancelSignal> cancel)
        : Handle(HandleKind::FtpConnect, std::move(cancel))
    {
    }
    // The multi handle goes first, while what its callbacks use still
    // exists: it holds the control connection and says QUIT as it closes it.
    ~FtpConnection() override
    {
        if (multi) cancel().Unwatch(multi.get());
        multi.reset();
        easy.reset();
        if (lateControl >= 0) ::close(lateControl);
    }

    std::mutex lock;  // one transfer at a time on the control connection
    EasyPtr easy;
    MultiPtr multi;  // keeps the control connection between steps
    std::string baseUrl;
    long receiveTimeoutMs = 30000;
    const Trace* trace = nullptr;
    FtpReplyLog replies;
    TransferWatch transfer;  // reset as a whole by each step
    curl_socket_t dataSocket = CURL_SOCKET_BAD;
    bool stepRunning = false;
    // The control connection that libcurl let go of during the step, kept
    // open so that the server's final reply can still be read from it.
    int lateControl = -1;
};

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user)
{
    auto* c = static_cast<FtpConnection*>(user);
    try {
        const int code = c->replies.AddLine(std::string_view(data, size * count));
        // Whatever answered is no FTP server: nothing to go on with.
        if (c->replies.NotFtp()) return 0;
        if (code == 227 || code == 229) c->transfer.dataDue = true;
        if (code != 0) {
            c->transfer.active = code >= 100 && code < 200 && c->transfer.dataOpened;
            c->transfer.since = Clock::now();
        }
    } catch (...) {
        return 0;
    }
    return size * count;
}

// A socket opened while a passive reply is pending is that data connection;
// any other is a new control connection, whose first line is its greeting.
int OnSocketOpened(void* user, curl_socket_t socket, curlsocktype)
{
    auto* c = static_cast<FtpConnection*>(user);
    if (c->transfer.dataDue) {
        c->transfer.dataDue = false;
        c->dataSocket = socket;
        c->transfer.dataOpened = true;
    } else {
        c->replies.NewConnection();
    }
    return CURL_SOCKOPT_OK;
}

// libcurl drops the control connection when a transfer fails on its data
// connection, before the server's final reply (a 552 for a full quota, say)
// has been read. During a step that connection is kept for Finish to read.
int OnSocketClosing(void* user, curl_socket_t socket)
{
    auto* c = static_cast<FtpConnection*>(user);
    if (socket == c->dataSocket) {
        c->dataSocket = CURL_SOCKET_BAD;
    } else if (c->stepRunning && c->lateControl < 0) {
        sockaddr_storage peer{};
        socklen_t length = sizeof(peer);
        if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
            c->lateControl = socket;
            return 0;
        }
    }
    return ::close(socket);
}

// Bytes moved on the data connection so far in this step.
curl_off_t Moved(CURL* easy)
{
    curl_off_t down = 0, up = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    return down + up;
}

// Runs one step to its end. libcurl, having read a passive reply at once,
// may leave the data connection unopened with nothing to wait on until its
// poll times out; while that connection is due the loop does not sleep.
CURLcode Perform(FtpConnection& c)
{
    CURLM* multi = c.multi.get();
    CURL* easy = c.easy.get();
    c.transfer = {};
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    c.stepRunning = true;
    CURLcode result = CURLE_OK;
    bool done = false;
    int idleRounds = 0;
    while (!done) {
        // Leaving the step drops its connections, the data connection's too.
        if (c.cancel().IsSet()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        if (running == 0) {
            result = CURLE_FAILED_INIT;  // ended without a result: cannot happen
            break;
        }
        int waitMs = 1000;
        if (c.transfer.active) {
            const Clock::time_point now = Clock::now();
            if (const curl_off_t moved = Moved(easy); moved != c.transfer.moved) {
                c.transfer.moved = moved;
                c.transfer.since = now;
            }
            const std::chrono::milliseconds timeout(c.receiveTimeoutMs);
            // A stalled transfer ends here; leaving the step drops its
            // connections.
            if (StalledSince(c.transfer.since, now, timeout)) {
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            waitMs = static_cast<int>(std::min<long long>(waitMs, StallLeft(c.transfer.since, now, timeout).count()));
        }
        // One immediate round opens the due connection; should libcurl still
        // be busy with it, short waits keep it prompt without spinning.
        if (c.transfer.dataDue) waitMs = idleRounds++ == 0 ? 0 : 10;
        if (curl_multi_poll(multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
    }
    curl_multi_remove_handle(multi, easy);
    c.stepRunning = false;
    return result;
}

// Reads what the server still says on a control connection that libcurl let
// go of, until a final reply, for at most `waitMs` (0: only what has come).
void ReadLateReply(FtpConnection& c, long waitMs)
{
    const int socket = c.lateControl;
    FtpReplyLog& replies = c.replies;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    char buffer[4096];
    std::string received;  // for the trace, which libcurl's own reads go to
    while (replies.FinalDue() && received.size() < kMaxLateReply) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{socket, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t got = ::recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            replies.AddBytes("\n");  // the connection's end ends its last line
            break;
        }
        received.append(buffer, static_cast<std::size_t>(got));
        replies.AddBytes(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    TraceText(c.trace, CURLINFO_HEADER_IN, received);
}

// The local file of one transfer, through the file layer so that its codes
// and its exclusive hold match every other local file of the platform.
class LocalFile {
public:
    ~LocalFile() { Close(); }

    bool Open(LPCWSTR path, DWORD access, DWORD share, DWORD disposition, DWORD attributes)
    {
        m_handle = CreateFileW(path, access, share, nullptr, disposition, attributes, nullptr);
        if (m_handle == INVALID_HANDLE_VALUE) {
            m_error = GetLastError();
            return false;
        }
        return true;
    }

    bool IsOpen() const { return m_handle != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return m_handle; }

    // Closes and reports whether the data reached the file.
    bool Close()
    {
        if (m_handle == INVALID_HANDLE_VALUE) return true;
        const bool ok = CloseHandle(m_handle) != FALSE;
        if (!ok && m_error == 0) m_error = GetLastError();
        m_handle = INVALID_HANDLE_VALUE;
        return ok;
    }

    DWORD error() const { return m_error; }
    void set_error(DWORD code) { m_error = code; }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    DWORD m_error = 0;
};

// What a download's callbacks need: the file is created at the first byte
// (or at the end, for an empty file), so that a refused retrieval leaves an
// existing local file as it was.
struct Download {
    LocalFile file;
    LPCWSTR path = nullptr;
    DWORD disposition = CREATE_ALWAYS;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    bool failed = false;

    bool EnsureOpen()
    {
        if (file.IsOpen()) return true;
        if (failed) return false;
        if (!file.Open(path, GENERIC_WRITE, 0, disposition, attributes)) failed = true;
        return !failed;
    }
};

size_t OnDownloadData(char* data, size_t size, size_t count, void* user)
{
    auto* dl = static_cast<Download*>(user);
    const size_t total = size * count;
    if (!dl->EnsureOpen()) return 0;
    size_t done = 0;
    while (done < total) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(total - done, 0x40000000u));
        DWORD written = 0;
        if (!WriteFile(dl->file.Get(), data + done, chunk, &written, nullptr) || written == 0) {
            dl->file.set_error(written == 0 && GetLastError() == 0 ? ERROR_WRITE_FAULT
                                                                   : GetLastError());
            dl->failed = true;
            return 0;
        }
        done += written;
    }
    return total;
}

struct Upload {
    LocalFile file;
    bool failed = false;
};

size_t OnUploadData(char* buffer, size_t size, size_t count, void* user)
{
    auto* up = static_cast<Upload*>(user);
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size * count, 0x40000000u));
    DWORD got = 0;
    if (!ReadFile(up->file.Get(), buffer, want, &got, nullptr)) {
        up->file.set_error(GetLastError());
        up->failed = true;
        return CURL_READFUNC_ABORT;
    }
    return got;
}

// libcurl's results for a server reply it could not go on from.
bool UnexpectedReply(CURLcode result)
{
    return result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_FTP_WEIRD_PASS_REPLY ||
           result == CURLE_FTP_WEIRD_PASV_REPLY || result == CURLE_FTP_WEIRD_227_FORMAT;
}

// Hands the step's outcome to the caller's thread: the last reply for
// InternetGetLastResponseInfoW, and the last error when the step failed.
// A refusal by the server is ERROR_INTERNET_EXTENDED_ERROR with its reply,
// also when it comes only after the data connection failed.
BOOL Finish(FtpConnection& c, CURLcode result, DWORD localError)
{
    // A cancelled step waits for no reply, and no reply stands for it.
    if (result == CURLE_ABORTED_BY_CALLBACK && c.cancel().IsSet())
        localError = ERROR_INTERNET_OPERATION_CANCELLED;
    if (c.lateControl >= 0) {
        if (c.transfer.active && result != CURLE_OK && localError == 0) {
            // After a stall the server has had its time: only what has come.
            ReadLateReply(c, result == CURLE_OPERATION_TIMEDOUT
                                 ? 0
                                 : std::min(c.receiveTimeoutMs, kLateReplyWaitMs));
        }
        ::close(c.lateControl);
        c.lateControl = -1;
    }
    FtpStepEnd end = FtpStepEnd::Failed;
    DWORD failure = localError;
    if (localError != 0) {
        end = FtpStepEnd::LocalFailure;
    } else if (result == CURLE_OK) {
        end = FtpStepEnd::Succeeded;
    } else if (UnexpectedReply(result)) {
        end = FtpStepEnd::UnexpectedReply;
        failure = ERROR_INTERNET_EXTENDED_ERROR;
    } else {
        failure = InternetErrorFromCurl(result, c.easy.get());
    }
    const FtpStepReport report = ReportStep(c.replies, end, failure);
    const std::u16string text = core::Utf16FromUtf8(report.text);
    MvSetLastResponseInfo(report.responseError, text.c_str());
    if (report.error == 0) return TRUE;
    SetLastError(report.error);
    return FALSE;
}

// Resets the per-transfer options of the easy handle; the connection stays.
void PrepareStep(FtpConnection& c, const std::string& encodedPath)
{
    CURL* easy = c.easy.get();
    c.replies.Clear();
    const std::string url = c.baseUrl + "/" + encodedPath;
    Copied(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(easy, CURLOPT_QUOTE, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, 0L);
}

// The remote path as libcurl's URL path, or an error code for a path that
// cannot name a file.
DWORD RemoteFilePath(LPCWSTR remote, std::string* encoded)
{
    if (!remote) return ERROR_INVALID_PARAMETER;
    std::string bytes;
    if (!core::Utf8FromUtf16Strict(remote, &bytes)) return ERROR_NO_UNICODE_TRANSLATION;
    // libcurl would list a folder for a name that ends in a separator.
    if (bytes.empty() || bytes.back() == '/') return ERROR_INVALID_PARAMETER;
    if (HasLineBreak(bytes)) return ERROR_INVALID_PARAMETER;
    *encoded = EncodePath(bytes);
    return 0;
}

bool TextTransfer(DWORD flags)
{
    return (flags & (FTP_TRANSFER_TYPE_ASCII | FTP_TRANSFER_TYPE_BINARY)) ==
           FTP_TRANSFER_TYPE_ASCII;
}

FtpConnection* LookupFtp(HINTERNET h)
{
    FtpConnection* c = LookupAs<FtpConnection>(h, HandleKind::FtpConnect);
    return c && !c->Cancelled() ? c : nullptr;
}

// The connection of a file transfer and the remote path as libcurl takes it,
// or null with the last error set (the handle checked first, then the
// remote path, then the local one).
FtpConnection* FileTransferConnection(HINTERNET h, LPCWSTR remote, LPCWSTR local, std::string* path)
{
    FtpConnection* c = LookupFtp(h);
    if (!c) return nullptr;
    if (const DWORD bad = RemoteFilePath(remote, path)) {
        SetLastError(bad);
        return nullptr;
    }
    if (!local || !*local) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return c;
}


// A path argument of the folder and command calls as UTF-8, or an error code
// for one that cannot go into a command.
DWORD CommandPath(LPCWSTR path, std::string* bytes)
{
    if (!path) return ERROR_INVALID_PARAMETER;
    if (!core::Utf8FromUtf16Strict(path, bytes)) return ERROR_NO_UNICODE_TRANSLATION;
    if (HasLineBreak(*bytes)) return ERROR_INVALID_PARAMETER;
    return 0;
}

// Sends one command on the control connection and gives its reply. A
// refusal does not drop the connection (libcurl's "*" prefix): the caller
// judges the reply. FALSE only when the step itself failed (the
// connection, a timeout), with the last error set.
BOOL Command(FtpConnection& c, const std::string& command, FtpReply* reply)
{
    CURL* easy = c.easy.get();
    ListPtr commands;
    Append(commands, "*" + command);
    struct Unquote {
        CURL* easy;
        ~Unquote() { curl_easy_setopt(easy, CURLOPT_QUOTE, nullptr); }
    } unquote{easy};
    PrepareStep(c, "");
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy, CURLOPT_QUOTE, commands.get());
    const CURLcode result = Perform(c);
    if (!Finish(c, result, 0)) return FALSE;
    const FtpReply* last = c.replies.LastAnswer();
    *reply = last ? *last : FtpReply{};
    return TRUE;
}

// A reply that ends the call: ERROR_INTERNET_EXTENDED_ERROR with its text.
BOOL Refuse(const FtpReply& reply, DWORD code = ERROR_INTERNET_EXTENDED_ERROR)
{
    const std::u16string text = core::Utf16FromUtf8(reply.text);
    MvSetLastResponseInfo(ERROR_INTERNET_EXTENDED_ERROR, text.c_str());
    SetLastError(code);
    return FALSE;
}

// One command that must succeed (2xx, or 3xx where `intermediate`).
BOOL Expect(FtpConnection& c, const std::string& command, bool intermediate = false)
{
    FtpReply reply;
    if (!Command(c, command, &reply)) return FALSE;
    const bool ok = intermediate ? reply.code >= 300 && reply.code < 400 : reply.code >= 200 && reply.code < 300;
    return ok ? TRUE : Refuse(reply);
}

// 100-nanosecond intervals since 1601 for a calendar time in UTC.
unsigned long long FileTimeOf(const FtpTime& t)
{
    // Days since 1970-01-01 of a proleptic Gregorian date.
    const int y = t.year - (t.month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned mp = static_cast<unsigned>(t.month + (t.month > 2 ? -3 : 9));
    const unsigned doy = (153 * mp + 2) / 5 + static_cast<unsigned>(t.day) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
    const long long seconds = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    constexpr long long kFrom1601 = 11644473600LL;
    return static_cast<unsigned long long>(seconds + kFrom1601) * 10000000ULL;
}

void SetFileTime(FILETIME& out, unsigned long long value)
{
    out.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    out.dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// An entry as WIN32_FIND_DATAW; false for a name that does not fit.
bool FindDataOf(const FtpListEntry& e, WIN32_FIND_DATAW* out)
{
    *out = WIN32_FIND_DATAW{};
    const std::u16string name = core::Utf16FromUtf8(e.name);
    if (name.size() >= MAX_PATH) return false;
    std::copy(name.begin(), name.end(), out->cFileName);
    out->dwFileAttributes = e.folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    if (e.link) out->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (e.hasSize && !e.folder) {
        out->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
        out->nFileSizeLow = static_cast<DWORD>(e.size & 0xFFFFFFFFu);
    }
    if (e.hasTime) SetFileTime(out->ftLastWriteTime, FileTimeOf(e.time));
    return true;
}

// A folder's listing as it arrives: each complete line parsed at once, so
// that the text is never held whole.
struct Listing {
    bool mlsd = true;
    FtpTime today;
    std::string line;
    std::vector<FtpListEntry> entries;
    bool failed = false;  // out of memory

    void Take(std::string_view text)
    {
        const auto entry = mlsd ? ParseMlsdLine(text) : ParseListLine(text, today);
        if (entry) entries.push_back(*entry);
    }
};

size_t OnListingData(char* data, size_t size, size_t count, void* user)
{
    auto* l = static_cast<Listing*>(user);
    const size_t total = size * count;
    try {
        std::string_view rest(data, total);
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            if (end == rest.npos) {
                l->line.append(rest);
                break;
            }
            l->line.append(rest.substr(0, end));
            l->Take(l->line);
            l->line.clear();
            rest.remove_prefix(end + 1);
        }
    } catch (...) {
        l->failed = true;
        return 0;
    }
    return total;
}

// Servers without MLSD answer that they do not know the command.
bool UnknownCommand(const FtpReply* reply)
{
    return reply && (reply->code == 500 || reply->code == 502 || reply->code == 504);
}

// Lists `folder` (UTF-8, relative to the login folder) into `entries`: MLSD,
// then LIST if the server does not know it (`byList` then set).
BOOL ListFolder(FtpConnection& c, const std::string& folder, std::vector<FtpListEntry>* entries,
                bool* byList = nullptr)
{
    std::string path = EncodePath(folder);
    while (!path.empty() && path.back() == '/') path.pop_back();
    CURL* easy = c.easy.get();
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    for (const bool mlsd : {true, false}) {
        Listing listing;
        listing.mlsd = mlsd;
        listing.today = FtpTime{utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, 0, 0, 0};
        PrepareStep(c, path.empty() ? "" : path + "/");
        Copied(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, mlsd ? "MLSD" : nullptr));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnListingData);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &listing);
        CURLcode result = Perform(c);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
        if (listing.failed) throw std::bad_alloc();
        if (result == CURLE_OK && !listing.line.empty()) listing.Take(listing.line);
        if (mlsd && result != CURLE_OK && UnknownCommand(c.replies.LastAnswer())) continue;
        if (!Finish(c, result, 0)) return FALSE;
        *entries = std::move(listing.entries);
        if (byList) *byList = !mlsd;
        return TRUE;
    }
    return FALSE;  // not reached: LIST ends the loop
}

// Looks for `path` (no final separator) in its parent's listing: TRUE with
// `found` set (false when it is not there), FALSE when the listing failed.
// A parent that is missing itself shows as an empty listing or a refusal
// (550), and so as a name that is not there.
BOOL FindInParent(FtpConnection& c, const std::string& path, FtpListEntry* entry, bool* found)
{
    const auto slash = path.find_last_of('/');
    const std::string parent = slash == path.npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == path.npos ? path : path.substr(slash + 1);
    std::vector<FtpListEntry> entries;
    *found = false;
    if (!ListFolder(c, parent, &entries)) {
        const FtpReply* refusal = c.replies.Refusal();
        return refusal && refusal->code == 550 ? TRUE : FALSE;
    }
    for (FtpListEntry& e : entries) {
        if (e.name != name) continue;
        *entry = std::move(e);
        *found = true;
        break;
    }
    return TRUE;
}

class FtpFind : public Handle {
public:
    FtpFind(std::shared_ptr<CancelSignal> cancel, std::vector<FtpListEntry> e)
        : Handle(HandleKind::FtpFind, std::move(cancel)), entries(std::move(e))
    {
    }
    std::vector<FtpListEntry> entries;
    std::size_t next = 0;
};

// The next entry of a find handle into `out`; FALSE with the last error.
BOOL NextEntry(FtpFind& f, WIN32_FIND_DATAW* out)
{
    if (f.next >= f.entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    FtpListEntry& e = f.entries[f.next++];
    const bool fits = FindDataOf(e, out);
    // An entry handed out is the caller's: its name is not kept twice.
    std::string().swap(e.name);
    if (!fits) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    return TRUE;
}

// "213 20270104100000" (fractions of a second allowed) as a time.
bool MdtmTime(const std::string& text, FtpTime* t)
{
    if (text.size() < 18 || text.compare(0, 4, "213 ") != 0) return false;
    int v[6];
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    std::size_t at = 4;
    for (int i = 0; i < 6; ++i) {
        v[i] = 0;
        for (int k = 0; k < widths[i]; ++k, ++at) {
            if (text[at] < '0' || text[at] > '9') return false;
            v[i] = v[i] * 10 + (text[at] - '0');
        }
    }
    *t = FtpTime{v[0], v[1], v[2], v[3], v[4], v[5]};
    return t->month >= 1 && t->month <= 12 && t->day >= 1 && t->day <= 31 && t->hour <= 23 && t->minute <= 59 &&
           t->second <= 60;
}

// "213 1234" as a size.
bool SizeOf(const std::string& text, unsigned long long* size)
{
    if (text.size() < 5 || text.compare(0, 4, "213 ") != 0) return false;
    unsigned long long v = 0;
    std::size_t at = 4;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (at - 4 >= 19) return false;
        v = v * 10 + static_cast<unsigned>(text[at] - '0');
    }
    if (at == 4) return false;
    *size = v;
    return true;
}
}  // namespace

HINTERNET FtpConnect(Session& session, const std::u16string& host, INTERNET_PORT port,
                     LPCWSTR user, LPCWSTR password, DWORD /*flags: always passive*/)
{
    auto c = std::make_unique<FtpConnection>(session.cancelShared());
    c->baseUrl = BaseUrl(host, port);
    if (c->baseUrl.empty()) {
        SetLastError(ERROR_INTERNET_NAME_NOT_RESOLVED);
        return nullptr;
    }
    WipedString name, secret;
    if (user) name.value = core::Utf8FromUtf16(user);
    if (password) secret.value = core::Utf8FromUtf16(password);
    if (HasLineBreak(name.value)) {
        SetLastError(ERROR_INTERNET_INCORRECT_USER_NAME);
        return nullptr;
    }
    if (HasLineBreak(secret.value)) {
        SetLastError(ERROR_INTERNET_INCORRECT_PASSWORD);
        return nullptr;
    }
    if (!ValidProxyUrl(session.settings.proxies.ForFtp())) {
        SetLastError(ERROR_INTERNET_INVALID_PROXY_REQUEST);
        return nullptr;
    }

    c->easy = NewEasy();
    c->multi = NewMulti();
    c->cancel().Watch(c->multi.get());
    CURL* easy = c->easy.get();
    ApplyCommonOptions(easy, session.settings);
    Copied(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp"));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, c.get());
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, OnSocketOpened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, c.get());
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, OnSocketClosing);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, c.get());
    // The path as written: dot segments are the server's to resolve.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    // Send every path as it is, relative to the login folder, without CWD.
    curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(easy, CURLOPT_FTP_USE_EPSV, 1L);
    // A PASV reply may not send the data connection to another machine.
    curl_easy_setopt(easy, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    // No SIZE before RETR: a refused retrieval then ends on RETR's own reply.
    curl_easy_setopt(easy, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    // Each reply within the receive timeout, counted from its command (libcurl
    // takes whole seconds: rounded up, no wait is cut short). A stalled
    // transfer is Perform's to catch; a slow one that moves goes on.
    c->receiveTimeoutMs = session.settings.receiveTimeoutMs;
    c->trace = session.settings.trace;
    curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                     std::max(1L, (c->receiveTimeoutMs + 999) / 1000));
    // An empty user name logs in anonymously (libcurl's default login).
    if (!name.value.empty()) {
        Copied(curl_easy_setopt(easy, CURLOPT_USERNAME, name.value.c_str()));
        Copied(curl_easy_setopt(easy, CURLOPT_PASSWORD, secret.value.c_str()));
    }

    // Log in now, so that an unreachable host or a refused login fails here.
    PrepareStep(*c, "");
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    const CURLcode result = Perform(*c);
    if (!Finish(*c, result, 0)) return nullptr;
    return RegisterHandle(std::move(c));
}

}  // namespace molvane::internet

using namespace molvane::internet;
using molvane::core::GuardedCall;

MVAPI BOOL FtpGetFileW(HINTERNET hConnect, LPCWSTR lpszRemoteFile, LPCWSTR lpszNewFile,
                       BOOL fFailIfExists, DWORD dwFlagsAndAttributes, DWORD dwFlags,
                       DWORD_PTR)
{
    return GuardedCall(FALSE, [&] {
        std::string path;
        FtpConnection* c = FileTransferConnection(hConnect, lpszRemoteFile, lpszNewFile, &path);
        if (!c) return FALSE;
        std::lock_guard<std::mutex> guard(c->lock);
        Download dl;
        dl.path = lpszNewFile;
        dl.disposition = fFailIfExists ? CREATE_NEW : CREATE_ALWAYS;
        dl.attributes = dwFlagsAndAttributes ? dwFlagsAndAttributes : FILE_ATTRIBUTE_NORMAL;
        // A file that must not exist is claimed before anything is fetched.
        if (fFailIfExists && !dl.EnsureOpen()) {
            SetLastError(dl.file.error());
            return FALSE;
        }

        PrepareStep(*c, path);
        CURL* easy = c->easy.get();
        curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, TextTransfer(dwFlags) ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnDownloadData);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &dl);
        CURLcode result = Perform(*c);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
        // An empty remote file sends no data: create the file now.
        if (result == CURLE_OK && !dl.EnsureOpen()) result = CURLE_WRITE_ERROR;
        const bool closed = dl.file.Close();
        DWORD localError = dl.failed || !closed ? dl.file.error() : 0;
        if (localError == 0 && (dl.failed || !closed)) localError = ERROR_WRITE_FAULT;
        return Finish(*c, result, localError);
    });
}

MVAPI BOOL FtpPutFileW(HINTERNET hConnect, LPCWSTR lpszLocalFile, LPCWSTR lpszNewRemoteFile,
                       DWORD dwFlags, DWORD_PTR)
{
    return GuardedCall(FALSE, [&] {
        std::string path;
        FtpConnection* c = FileTransferConnection(hConnect, lpszNewRemoteFile, lpszLocalFile, &path);
        if (!c) return FALSE;
        std::lock_guard<std::mutex> guard(c->lock);
        // The local file is opened before STOR, so that a missing one leaves
        // the remote file untouched.
        Upload up;
        if (!up.file.Open(lpszLocalFile, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL)) {
            SetLastError(up.file.error());
            return FALSE;
        }
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(up.file.Get(), &size)) {
            SetLastError(GetLastError());
            return FALSE;
        }

        PrepareStep(*c, path);
        CURL* easy = c->easy.get();
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, TextTransfer(dwFlags) ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnUploadData);
        curl_easy_setopt(easy, CURLOPT_READDATA, &up);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size.QuadPart));
        const CURLcode result = Perform(*c);
        curl_easy_setopt(easy, CURLOPT_READDATA, nullptr);
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 0L);
        const DWORD localError = up.failed ? up.file.error() : 0;
        up.file.Close();
        return Finish(*c, result, localError);
    });
}

MVAPI BOOL FtpDeleteFileW(HINTERNET hConnect, LPCWSTR lpszFileName)
{
    return GuardedCall(FALSE, [&] {
        FtpConnection* c = LookupFtp(hConnect);
        if (!c) return FALSE;
        if (!lpszFileName) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::string name;
        if (!molvane::core::Utf8FromUtf16Strict(lpszFileName, &name)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return FALSE;
        }
        if (HasLineBreak(name)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::lock_guard<std::mutex> guard(c->lock);
        const std::string command = "DELE " + name;
        CURL* easy = c->easy.get();
        ListPtr commands;
        Append(commands, command);
        // The handle lets go of the list before it is freed, also when an
        // allocation fails on the way.
        struct Unquote {
            CURL* easy;
            ~Unquote() { curl_easy_setopt(easy, CURLOPT_QUOTE, nullptr); }
        } unquote{easy};
        PrepareStep(*c, "");
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(easy, CURLOPT_QUOTE, commands.get());
        const CURLcode result = Perform(*c);
        return Finish(*c, result, 0);
    });
}

namespace {

// The connection of a folder or command call and its path argument, or
// null with the last error set.
FtpConnection* CommandConnection(HINTERNET hConnect, LPCWSTR path, std::string* bytes)
{
    FtpConnection* c = LookupFtp(hConnect);
    if (!c) return nullptr;
    if (const DWORD bad = CommandPath(path, bytes)) {
        SetLastError(bad);
        return nullptr;
    }
    return c;
}

}  // namespace

MVAPI HINTERNET FtpFindFirstFileW(HINTERNET hConnect, LPCWSTR lpszSearchFile, LPWIN32_FIND_DATAW lpFindFileData,
                                  DWORD, DWORD_PTR)
{
    return GuardedCall(static_cast<HINTERNET>(nullptr), [&]() -> HINTERNET {
        std::string folder;
        FtpConnection* c = CommandConnection(hConnect, lpszSearchFile ? lpszSearchFile : u"", &folder);
        if (!c) return nullptr;
        if (!lpFindFileData) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        std::vector<FtpListEntry> entries;
        {
            std::lock_guard<std::mutex> guard(c->lock);
            bool byList = false;
            if (!ListFolder(*c, folder, &entries, &byList)) return nullptr;
            // LIST of a missing folder is an empty listing on some servers
            // (vsftpd): an empty one counts only for a folder that stands.
            while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
            if (entries.empty() && byList && !folder.empty() && folder != "/") {
                FtpListEntry self;
                bool found = false;
                if (!FindInParent(*c, folder, &self, &found)) return nullptr;
                if (!found || !self.folder) {
                    SetLastError(ERROR_PATH_NOT_FOUND);
                    return nullptr;
                }
            }
        }
        auto find = std::make_unique<FtpFind>(c->cancelShared(), std::move(entries));
        if (!NextEntry(*find, lpFindFileData)) return nullptr;
        return RegisterHandle(std::move(find));
    });
}

MVAPI BOOL InternetFindNextFileW(HINTERNET hFind, LPVOID lpvFindData)
{
    return GuardedCall(FALSE, [&] {
        FtpFind* f = LookupAs<FtpFind>(hFind, HandleKind::FtpFind);
        if (!f) return FALSE;
        if (!lpvFindData) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return NextEntry(*f, static_cast<WIN32_FIND_DATAW*>(lpvFindData));
    });
}

MVAPI BOOL MvFtpGetFileInfoW(HINTERNET hConnect, LPCWSTR lpszFile, LPWIN32_FIND_DATAW lpFindFileData)
{
    return GuardedCall(FALSE, [&] {
        std::string path;
        FtpConnection* c = CommandConnection(hConnect, lpszFile, &path);
        if (!c) return FALSE;
        if (!lpFindFileData) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        std::lock_guard<std::mutex> guard(c->lock);
        // The login folder (or the root) is there: nothing to ask.
        if (path.empty() || path == "/") {
            *lpFindFileData = WIN32_FIND_DATAW{};
            lpFindFileData->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
            return TRUE;
        }
        // SIZE counts bytes only in binary mode (pyftpdlib refuses it else).
        FtpReply reply;
        if (!Command(*c, "TYPE I", &reply) || !Command(*c, "SIZE " + path, &reply)) return FALSE;
        unsigned long long size = 0;
        if (SizeOf(reply.text, &size)) {
            FtpListEntry e;
            const auto slash = path.find_last_of('/');
            e.name = slash == path.npos ? path : path.substr(slash + 1);
            e.hasSize = true;
            e.size = size;
            FtpReply modified;
            if (!Command(*c, "MDTM " + path, &modified)) return FALSE;
            e.hasTime = MdtmTime(modified.text, &e.time);
            if (!FindDataOf(e, lpFindFileData)) {
                SetLastError(ERROR_FILENAME_EXCED_RANGE);
                return FALSE;
            }
            return TRUE;
        }
        // Anything but a plain refusal of the name (or of SIZE itself, on a
        // server without it) is the answer.
        if (reply.code != 550 && !UnknownCommand(&reply)) return Refuse(reply);
        // A folder has no size: its parent's listing shows it.
        FtpListEntry e;
        bool found = false;
        if (!FindInParent(*c, path, &e, &found)) return FALSE;
        if (!found) return Refuse(reply, ERROR_FILE_NOT_FOUND);
        if (!FindDataOf(e, lpFindFileData)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return FALSE;
        }
        return TRUE;
    });
}

MVAPI BOOL FtpRenameFileW(HINTERNET hConnect, LPCWSTR lpszExisting, LPCWSTR lpszNew)
{
    return GuardedCall(FALSE, [&] {
        std::string from, to;
        FtpConnection* c = CommandConnection(hConnect, lpszExisting, &from);
        if (!c) return FALSE;
        if (const DWORD bad = CommandPath(lpszNew, &to)) {
            SetLastError(bad);
            return FALSE;
        }
        std::lock_guard<std::mutex> guard(c->lock);
        // RNTO only after RNFR's go-ahead (350): else a pending rename of
        // another file could be completed.
        if (!Expect(*c, "RNFR " + from, true)) return FALSE;
        return Expect(*c, "RNTO " + to);
    });
}

namespace {

// One command on a path that must succeed (MKD, RMD).
BOOL PathCommand(HINTERNET hConnect, LPCWSTR path, const char* verb)
{
    return GuardedCall(FALSE, [&] {
        std::string bytes;
        FtpConnection* c = CommandConnection(hConnect, path, &bytes);
        if (!c) return FALSE;
        std::lock_guard<std::mutex> guard(c->lock);
        return Expect(*c, std::string(verb) + " " + bytes);
    });
}

}  // namespace

MVAPI BOOL FtpCreateDirectoryW(HINTERNET hConnect, LPCWSTR lpszDirectory)
{
    return PathCommand(hConnect, lpszDirectory, "MKD");
}

MVAPI BOOL FtpRemoveDirectoryW(HINTERNET hConnect, LPCWSTR lpszDirectory)
{
    return PathCommand(hConnect, lpszDirectory, "RMD");
}

MVAPI BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime)
{
    if (!lpFileTime || !lpSystemTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const unsigned long long ticks =
        (static_cast<unsigned long long>(lpFileTime->dwHighDateTime) << 32) | lpFileTime->dwLowDateTime;
    // The calendar ends with year 30827 there; a larger value is no time.
    if (ticks >= 0x8000000000000000ULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const unsigned long long seconds = ticks / 10000000ULL;
    const long long days1601 = static_cast<long long>(seconds / 86400);
    const unsigned rest = static_cast<unsigned>(seconds % 86400);
    // A civil date from days since 1970-01-01 (proleptic Gregorian).
    const long long z = days1601 - 134774 + 719468;
    const long long era = z / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = static_cast<long long>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(year);
    t.wMonth = static_cast<WORD>(month);
    t.wDay = static_cast<WORD>(day);
    t.wDayOfWeek = static_cast<WORD>((days1601 + 1) % 7);  // 1601-01-01 was a Monday
    t.wHour = static_cast<WORD>(rest / 3600);
    t.wMinute = static_cast<WORD>(rest / 60 % 60);
    t.wSecond = static_cast<WORD>(rest % 60);
    t.wMilliseconds = static_cast<WORD>(ticks / 10000ULL % 1000);
    *lpSystemTime = t;
    return TRUE;
}
