// The FTP client: one logged-in control connection per connection handle (a
// libcurl easy handle that keeps its connection between transfers), passive
// binary transfers that stream between the data connection and the local file,
// and the server's last reply kept for the calling thread.
//
// Remote paths go to the server as given, relative to the login folder; a
// path that begins with '/' is absolute. The last reply handed out by
// InternetGetLastResponseInfoW is the server's reply as it sent it, its lines
// joined by "\n" and without the final line break, e.g. "550 Failed to open file.".
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/guarded.h"
#include "core/utf.h"
#include "internet/curl_errors.h"
#include "internet/curl_owners.h"
#include "internet/ftp_client.h"
#include "internet/handles.h"
#include "platform/fileapi.h"
#include "platform/kernel.h"
#include "platform/wininet.h"

namespace mvnet {
namespace {

// Large receive buffers keep big files moving at the speed of the link.
constexpr long kBufferSize = 512 * 1024;
// Uploads go in pieces small enough to stay in the CPU cache between the
// file read and the send: 64 KiB measured ~10% faster than 512 KiB.
constexpr long kUploadBufferSize = 64 * 1024;
// A reply longer than this is cut; a server cannot make us hold more.
constexpr std::size_t kMaxReplyText = 16 * 1024;
// The few most recent replies of one step are all a failure needs.
constexpr std::size_t kKeptReplies = 4;

struct Reply {
    int code = 0;
    std::string text;  // lines joined by "\n", no final line break
};

// Collects the control connection's replies as libcurl hands over their lines.
class ReplyLog {
public:
    void Clear()
    {
        m_replies.clear();
        m_partial.clear();
    }

    // Returns the code of the reply the line ends, or 0.
    int AddLine(const char* data, std::size_t size)
    {
        std::string line(data, size);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        const bool coded = line.size() >= 3 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]);
        // Outside a reply only a coded line starts one; libcurl's own
        // header-like lines (sizes, dates) are not the server's words.
        if (m_partial.empty() && !coded) return 0;
        if (m_partial.size() < kMaxReplyText) {
            if (!m_partial.empty()) m_partial += '\n';
            m_partial += line.substr(0, kMaxReplyText - std::min(kMaxReplyText, m_partial.size()));
        }
        // "ddd " (or "ddd" alone) ends a reply; "ddd-" and anything else continue it.
        const bool final = coded && (line.size() == 3 || line[3] == ' ');
        if (!final) return 0;
        Reply reply;
        reply.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        reply.text = std::move(m_partial);
        m_partial.clear();
        m_replies.push_back(std::move(reply));
        if (m_replies.size() > kKeptReplies) m_replies.pop_front();
        return m_replies.back().code;
    }

    // The server's refusal that ended the step: the latest reply, not counting
    // the answer to a QUIT that libcurl sends when it drops the connection.
    const Reply* Refusal() const
    {
        for (auto it = m_replies.rbegin(); it != m_replies.rend(); ++it) {
            if (it->code == 221) continue;
            return it->code >= 400 && it->code < 600 ? &*it : nullptr;
        }
        return nullptr;
    }

    const Reply* Last() const { return m_replies.empty() ? nullptr : &m_replies.back(); }

private:
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    std::deque<Reply> m_replies;
    std::string m_partial;
};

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
    std::string name = mvp::Utf8FromUtf16(host);
    if (name.find(':') != std::string::npos && name.front() != '[') name = "[" + name + "]";
    const UrlPtr url(curl_url());
    if (!url) return {};
    const std::string portText = std::to_string(port);
    if (curl_url_set(url.get(), CURLUPART_SCHEME, "ftp", 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_HOST, name.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_PORT, portText.c_str(), 0) != CURLUE_OK)
        return {};
    CurlText text;
    if (curl_url_get(url.get(), CURLUPART_URL, &text.text, 0) != CURLUE_OK || !text.text) return {};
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

class FtpConnection : public Handle {
public:
    FtpConnection() : Handle(HandleKind::FtpConnect) {}
    // The multi handle goes first: it holds the control connection and says
    // QUIT as it closes it.
    ~FtpConnection() override = default;

    std::mutex lock;  // one transfer at a time on the control connection
    EasyPtr easy;
    MultiPtr multi;  // keeps the control connection between steps
    std::string baseUrl;
    ReplyLog replies;
    // A passive reply came and its data connection is not open yet.
    bool dataConnectionDue = false;
};

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user)
{
    auto* c = static_cast<FtpConnection*>(user);
    try {
        const int code = c->replies.AddLine(data, size * count);
        if (code == 227 || code == 229) c->dataConnectionDue = true;
    } catch (...) {
        return 0;
    }
    return size * count;
}

int OnSocketOpened(void* user, curl_socket_t, curlsocktype)
{
    static_cast<FtpConnection*>(user)->dataConnectionDue = false;
    return CURL_SOCKOPT_OK;
}

// Runs one step to its end. libcurl, having read a passive reply at once,
// may leave the data connection unopened with nothing to wait on until its
// poll times out; while that connection is due the loop does not sleep.
CURLcode Perform(FtpConnection& c)
{
    CURLM* multi = c.multi.get();
    CURL* easy = c.easy.get();
    c.dataConnectionDue = false;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    bool done = false;
    int idleRounds = 0;
    while (!done) {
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
        // One immediate round opens the due connection; should libcurl still
        // be busy with it, short waits keep it prompt without spinning.
        int waitMs = 1000;
        if (c.dataConnectionDue) waitMs = idleRounds++ == 0 ? 0 : 10;
        if (curl_multi_poll(multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
    }
    curl_multi_remove_handle(multi, easy);
    return result;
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

// Hands the step's outcome to the caller's thread: the last reply for
// InternetGetLastResponseInfoW, and the last error when the step failed.
// A refusal by the server is ERROR_INTERNET_EXTENDED_ERROR with its reply.
BOOL Finish(FtpConnection& c, CURLcode result, DWORD localError)
{
    // A local failure aborts the transfer; the server's answer to that abort
    // is not the reason.
    const Reply* refusal = result == CURLE_OK || localError != 0 ? nullptr : c.replies.Refusal();
    const Reply* shown = refusal ? refusal : c.replies.Last();
    const std::u16string text = shown ? mvp::Utf16FromUtf8(shown->text) : std::u16string();
    MvSetLastResponseInfo(refusal ? ERROR_INTERNET_EXTENDED_ERROR : 0, text.c_str());
    if (localError != 0) {
        SetLastError(localError);
        return FALSE;
    }
    if (result == CURLE_OK) return TRUE;
    SetLastError(refusal ? ERROR_INTERNET_EXTENDED_ERROR
                         : InternetErrorFromCurl(result, c.easy.get()));
    return FALSE;
}

// Resets the per-transfer options of the easy handle; the connection stays.
void PrepareStep(FtpConnection& c, const std::string& encodedPath)
{
    CURL* easy = c.easy.get();
    c.replies.Clear();
    const std::string url = c.baseUrl + "/" + encodedPath;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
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
    if (!mvp::Utf8FromUtf16Strict(remote, &bytes)) return ERROR_NO_UNICODE_TRANSLATION;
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
    return LookupAs<FtpConnection>(h, HandleKind::FtpConnect);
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
    auto c = std::make_unique<FtpConnection>();
    c->baseUrl = BaseUrl(host, port);
    if (c->baseUrl.empty()) {
        SetLastError(ERROR_INTERNET_NAME_NOT_RESOLVED);
        return nullptr;
    }
    WipedString name, secret;
    if (user) name.value = mvp::Utf8FromUtf16(user);
    if (password) secret.value = mvp::Utf8FromUtf16(password);
    if (HasLineBreak(name.value)) {
        SetLastError(ERROR_INTERNET_INCORRECT_USER_NAME);
        return nullptr;
    }
    if (HasLineBreak(secret.value)) {
        SetLastError(ERROR_INTERNET_INCORRECT_PASSWORD);
        return nullptr;
    }

    c->easy.reset(curl_easy_init());
    c->multi.reset(curl_multi_init());
    if (!c->easy || !c->multi) {
        SetLastError(ERROR_INTERNET_INTERNAL_ERROR);
        return nullptr;
    }
    CURL* easy = c->easy.get();
    ApplyCommonOptions(easy, session.settings);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, c.get());
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, OnSocketOpened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, c.get());
    // Send every path as it is, relative to the login folder, without CWD.
    curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(easy, CURLOPT_FTP_USE_EPSV, 1L);
    // A PASV reply may not send the data connection to another machine.
    curl_easy_setopt(easy, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    // No SIZE before RETR: a refused retrieval then ends on RETR's own reply.
    curl_easy_setopt(easy, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    const long receiveSeconds = std::max(1L, session.settings.receiveTimeoutMs / 1000);
    curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, receiveSeconds);
    // A data connection that stalls fails after the same time.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, receiveSeconds);
    // An empty user name logs in anonymously (libcurl's default login).
    if (!name.value.empty()) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, name.value.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, secret.value.c_str());
    }

    // Log in now, so that an unreachable host or a refused login fails here.
    PrepareStep(*c, "");
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    const CURLcode result = Perform(*c);
    if (!Finish(*c, result, 0)) return nullptr;
    return RegisterHandle(std::move(c));
}

}  // namespace mvnet

using namespace mvnet;
using mvp::GuardedCall;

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
        if (!mvp::Utf8FromUtf16Strict(lpszFileName, &name)) {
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
        // The handle lets go of the list before it is freed, also when an
        // allocation fails on the way.
        struct Quote {
            CURL* easy;
            curl_slist* list;
            ~Quote()
            {
                curl_easy_setopt(easy, CURLOPT_QUOTE, nullptr);
                curl_slist_free_all(list);
            }
        } quote{easy, curl_slist_append(nullptr, command.c_str())};
        if (!quote.list) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        PrepareStep(*c, "");
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(easy, CURLOPT_QUOTE, quote.list);
        const CURLcode result = Perform(*c);
        return Finish(*c, result, 0);
    });
}
