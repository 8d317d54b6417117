// The step of an FTP connection: libcurl's multi loop with its stall watch,
// the late reply after a failed data connection, and the outcome handed to
// the caller's thread (the reply chosen in ftp_reply.cpp).
#include "internet/ftp_connection.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "core/utf.h"
#include "internet/curl_errors.h"
#include "internet/curl_owners.h"
#include "internet/ftp_reply.h"
#include "internet/stall_clock.h"
#include "internet/trace.h"
#include "platform/kernel.h"
#include "platform/wininet.h"

namespace molvane::internet {
namespace {

// What the server may still say after a failed transfer; more is no reply.
constexpr std::size_t kMaxLateReply = 64 * 1024;
// How long a server may take with its final reply once the data connection
// has failed on our side. A server that refuses (a full quota, an abort)
// answers as it closes; one whose side never saw the failure (a reset that
// reached only us) is still waiting for data and will say nothing, and the
// whole receive timeout would be lost on it.
constexpr long kLateReplyWaitMs = 3000;

}  // namespace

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

std::uint64_t Moved(CURL* easy)
{
    curl_off_t down = 0, up = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    return static_cast<std::uint64_t>(down + up);
}

// A step, begun: the easy handle is on the multi handle.
bool BeginStep(FtpConnection& c)
{
    c.transfer = {};
    if (curl_multi_add_handle(c.multi.get(), c.easy.get()) != CURLM_OK) return false;
    c.stepRunning = true;
    return true;
}

// Drives a begun step. libcurl, having read a passive reply at once, may
// leave the data connection unopened with nothing to wait on until its poll
// times out; while that connection is due the loop does not sleep.
bool RunStep(FtpConnection& c, const std::function<bool()>& enough, CURLcode* result)
{
    CURLM* multi = c.multi.get();
    CURL* easy = c.easy.get();
    int idleRounds = 0;
    for (;;) {
        // Leaving the step drops its connections, the data connection's too.
        if (c.cancel().IsSet()) {
            *result = CURLE_ABORTED_BY_CALLBACK;
            return true;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            *result = CURLE_OUT_OF_MEMORY;
            return true;
        }
        int queued = 0;
        bool done = false;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                *result = msg->data.result;
                done = true;
            }
        }
        if (done) return true;
        if (running == 0) {
            *result = CURLE_FAILED_INIT;  // ended without a result: cannot happen
            return true;
        }
        if (enough && enough()) return false;
        int waitMs = 1000;
        if (c.transfer.active) {
            const Clock::time_point now = Clock::now();
            const std::chrono::milliseconds timeout(c.receiveTimeoutMs);
            // A stalled transfer ends here; leaving the step drops its
            // connections.
            if (c.transfer.watch.Stalled(now, Moved(easy), timeout)) {
                *result = CURLE_OPERATION_TIMEDOUT;
                return true;
            }
            waitMs = static_cast<int>(std::min<long long>(waitMs, c.transfer.watch.Left(now, timeout).count()));
        }
        // One immediate round opens the due connection; should libcurl still
        // be busy with it, short waits keep it prompt without spinning.
        if (c.transfer.dataDue) waitMs = idleRounds++ == 0 ? 0 : 10;
        if (curl_multi_poll(multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) {
            *result = CURLE_OUT_OF_MEMORY;
            return true;
        }
    }
}

void EndStep(FtpConnection& c)
{
    curl_multi_remove_handle(c.multi.get(), c.easy.get());
    c.stepRunning = false;
}

CURLcode Perform(FtpConnection& c)
{
    if (!BeginStep(c)) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    RunStep(c, nullptr, &result);
    EndStep(c);
    return result;
}

namespace {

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

// libcurl's results for a server reply it could not go on from.
bool UnexpectedReply(CURLcode result)
{
    return result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_FTP_WEIRD_PASS_REPLY ||
           result == CURLE_FTP_WEIRD_PASV_REPLY || result == CURLE_FTP_WEIRD_227_FORMAT;
}

}  // namespace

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

FtpConnection* LookupFtp(HINTERNET h)
{
    FtpConnection* c = LookupAs<FtpConnection>(h, HandleKind::FtpConnect);
    if (!c || c->Cancelled()) return nullptr;
    if (c->reader) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return nullptr;
    }
    return c;
}

}  // namespace molvane::internet
