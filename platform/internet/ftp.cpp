// The FTP client: one logged-in control connection per connection handle (a
// libcurl easy handle that keeps its connection between transfers), passive
// binary transfers that stream between the data connection and the local file,
// and the server's last reply kept for the calling thread (its assembly and
// the choice of the reply a step reports live in ftp_reply.cpp; the step
// itself in ftp_connection.cpp, the folder calls in ftp_folders.cpp).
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
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/guarded.h"
#include "core/utf.h"
#include "internet/curl_options.h"
#include "internet/curl_owners.h"
#include "internet/ftp_client.h"
#include "internet/ftp_connection.h"
#include "internet/host_name.h"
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
            c->transfer.watch.Restart(Clock::now(), Moved(c->easy.get()));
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
