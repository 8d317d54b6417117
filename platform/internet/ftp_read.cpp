// A remote file read as it comes (MvFtpOpenFileFromW, InternetReadFile):
// RETR on the connection's step, driven by the reader, so that the caller
// takes the bytes at its own pace. It goes on from an offset (REST) only
// while the file is the version a partial copy came from. FTP names no
// version of a file, so its SIZE and MDTM together stand for one: a file
// rewritten since differs in one or the other (MDTM to the second, or finer
// where the server says so).
#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/utf.h"
#include "internet/ftp_client.h"
#include "internet/ftp_commands.h"
#include "internet/ftp_connection.h"
#include "platform/kernel.h"
#include "platform/wininet.h"

namespace molvane::internet {
namespace {
std::string ValidatorOf(const FtpReply& size, const FtpReply& modified);
}  // namespace

class FtpFileReader : public Handle {
public:
    explicit FtpFileReader(FtpConnection& c) : Handle(HandleKind::FtpStream, c.cancelShared()), m_c(&c)
    {
        c.reader = this;
    }
    ~FtpFileReader() override
    {
        if (m_c) {
            Abandon();
            m_c->reader = nullptr;
        }
    }

    // Starts RETR from `from` and waits for its first bytes (or its end), so
    // that a refusal fails here. FALSE with the last error set; `restRefused`
    // says that the server does not know REST, and nothing else was wrong.
    BOOL Start(const std::string& encodedPath, curl_off_t from, bool* restRefused)
    {
        *restRefused = false;
        FtpConnection& c = *m_c;
        PrepareStep(c, encodedPath);
        CURL* easy = c.easy.get();
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnData);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        if (from > 0) {
            // libcurl sends REST only where it may ask SIZE first; SIZE
            // also lets it tell a transfer that ends short.
            curl_easy_setopt(easy, CURLOPT_IGNORE_CONTENT_LENGTH, 0L);
            curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, from);
        }
        if (!BeginStep(c)) {
            Restore();
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        m_running = true;
        CURLcode result = CURLE_OK;
        if (!RunStep(c, [this] { return Buffered() > 0; }, &result)) return TRUE;
        if (from > 0 && result == CURLE_FTP_COULDNT_USE_REST && UnknownCommand(c.replies.LastAnswer())) {
            EndStep(c);
            m_running = false;
            Restore();
            *restRefused = true;
            return FALSE;
        }
        // A failure after the first bytes is the reads' to report, once
        // they have handed those bytes out.
        return End(result) || Buffered() > 0 ? TRUE : FALSE;
    }

    BOOL Read(void* buffer, DWORD want, DWORD* got)
    {
        if (!m_c) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        std::lock_guard<std::mutex> guard(m_c->lock);
        // As many bytes as asked for, fewer only at the end.
        while (Buffered() < want && m_running) {
            CURLcode result = CURLE_OK;
            if (RunStep(*m_c, [this, want] { return Buffered() >= want; }, &result)) End(result);
        }
        if (Buffered() == 0 && !m_running && m_error == 0 && !m_checked) {
            m_checked = true;
            if (!StillTheSameVersion()) return FALSE;
        }
        // What came before a failure is handed out first.
        const std::size_t n = std::min<std::size_t>(want, Buffered());
        if (n == 0 && m_error != 0) {
            SetLastError(m_error);
            return FALSE;
        }
        if (n) std::memcpy(buffer, m_data.data() + m_head, n);
        m_head += n;
        if (m_head == m_data.size()) {
            m_data.clear();
            m_head = 0;
        }
        *got = static_cast<DWORD>(n);
        return TRUE;
    }

    // The version the data was to come from, asked again once it has all
    // come (empty: none to keep to).
    void KeepTo(std::string path, std::string validator)
    {
        m_path = std::move(path);
        m_validator = std::move(validator);
    }

    // The connection is being closed: a transfer under way is dropped.
    void Detach()
    {
        Abandon();
        m_c = nullptr;
    }

private:
    std::size_t Buffered() const { return m_data.size() - m_head; }

    static size_t OnData(char* data, size_t size, size_t count, void* user)
    {
        auto* self = static_cast<FtpFileReader*>(user);
        const std::size_t n = size * count;
        try {
            self->m_data.insert(self->m_data.end(), data, data + n);
        } catch (const std::bad_alloc&) {
            self->m_failed = true;
            return 0;
        }
        return n;
    }

    // The options this reader set, back to the connection's own.
    void Restore()
    {
        CURL* easy = m_c->easy.get();
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(easy, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    }

    // The step has ended with `result`: its outcome is kept for the reads.
    bool End(CURLcode result)
    {
        EndStep(*m_c);
        m_running = false;
        Restore();
        if (Finish(*m_c, result, m_failed ? ERROR_NOT_ENOUGH_MEMORY : 0)) return true;
        m_error = GetLastError();
        return false;
    }

    // A file rewritten while it was sent may have sent bytes of two
    // versions: then the end is no success, and the caller is to fetch it
    // again (ERROR_INTERNET_FORCE_RETRY), which the changed validator makes
    // a fetch of the whole file.
    bool StillTheSameVersion()
    {
        if (m_validator.empty()) return true;
        FtpReply size, modified;
        if (!Command(*m_c, "SIZE " + m_path, &size) || !Command(*m_c, "MDTM " + m_path, &modified)) {
            m_error = GetLastError();
            return false;
        }
        if (ValidatorOf(size, modified) == m_validator) return true;
        m_error = ERROR_INTERNET_FORCE_RETRY;
        SetLastError(m_error);
        return false;
    }

    // A transfer closed before its end: leaving the step drops its
    // connections, and the next step makes a new one.
    void Abandon()
    {
        if (!m_running) return;
        m_c->stepRunning = false;
        EndStep(*m_c);
        m_running = false;
        Restore();
    }

    FtpConnection* m_c;
    std::vector<char> m_data;
    std::size_t m_head = 0;
    bool m_running = false;
    bool m_failed = false;  // out of memory for the bytes that came
    bool m_checked = false; // the version asked again at the end
    std::string m_path, m_validator;
    DWORD m_error = 0;      // how the transfer ended, when it failed
};

void DetachReader(FtpFileReader& reader) { reader.Detach(); }

BOOL ReadFtpFile(HINTERNET hFile, void* buffer, DWORD want, DWORD* got)
{
    auto* r = LookupAs<FtpFileReader>(hFile, HandleKind::FtpStream);
    if (!r || r->Cancelled()) return FALSE;
    return r->Read(buffer, want, got);
}

namespace {

// "size time" from the replies to SIZE and MDTM; empty unless both answered.
// A file changed within the last second may change again within that same
// second and keep its size: its time tells no version from the next, so it
// has no validator (as a web server calls such a validator weak). The test
// goes by this machine's clock; a server whose clock is ahead only loses
// resumes of its newest files.
std::string ValidatorOf(const FtpReply& size, const FtpReply& modified)
{
    unsigned long long bytes = 0;
    FtpTime t;
    if (!SizeOf(size.text, &bytes) || !MdtmTime(modified.text, &t)) return {};
    constexpr long long kFrom1601 = 11644473600LL;
    const long long changed = static_cast<long long>(FileTimeOf(t) / 10000000ULL) - kFrom1601;
    if (static_cast<long long>(std::time(nullptr)) - changed < 2) return {};
    const std::string time = modified.text.substr(4, modified.text.find_first_of(" \r\n", 4) - 4);
    return std::to_string(bytes) + " " + time;
}

}  // namespace

}  // namespace molvane::internet

using namespace molvane::internet;

MVAPI HINTERNET MvFtpOpenFileFromW(HINTERNET hConnect, LPCWSTR lpszFileName, ULONGLONG ullOffset,
                                   LPCWSTR lpszValidator, LPMV_FTP_OPENED_FILEW lpOpened)
{
    return molvane::core::GuardedCall(static_cast<HINTERNET>(nullptr), [&]() -> HINTERNET {
        FtpConnection* c = LookupFtp(hConnect);
        if (!c) return nullptr;
        std::string path;
        if (!lpszFileName || !lpOpened || ullOffset > 0x7FFFFFFFFFFFFFFFull) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (!molvane::core::Utf8FromUtf16Strict(lpszFileName, &path)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return nullptr;
        }
        // A name that ends in a separator is a folder's.
        if (path.empty() || path.back() == '/' || HasLineBreak(path)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        std::string expected;
        if (lpszValidator && !molvane::core::Utf8FromUtf16Strict(lpszValidator, &expected)) expected.clear();
        std::lock_guard<std::mutex> guard(c->lock);

        // The file as it is now. SIZE counts bytes only in binary mode.
        FtpReply type, size, modified;
        if (!Command(*c, "TYPE I", &type) || !Command(*c, "SIZE " + path, &size)) return nullptr;
        unsigned long long bytes = 0;
        const bool sized = SizeOf(size.text, &bytes);
        if (sized && !Command(*c, "MDTM " + path, &modified)) return nullptr;
        const std::string validator = sized ? ValidatorOf(size, modified) : std::string();
        const std::u16string wide = molvane::core::Utf16FromUtf8(validator);
        *lpOpened = MV_FTP_OPENED_FILEW{};
        lpOpened->ullFileSize = sized ? bytes : 0;
        if (wide.size() < std::size(lpOpened->szValidator))
            std::copy(wide.begin(), wide.end(), lpOpened->szValidator);

        // The rest only of the very version the caller's bytes came from.
        const bool same = !validator.empty() && wide.size() < std::size(lpOpened->szValidator) &&
                          validator == expected && ullOffset <= bytes;
        ULONGLONG from = same ? ullOffset : 0;
        auto reader = std::make_unique<FtpFileReader>(*c);
        if (from == 0 || from < bytes) {
            reader->KeepTo(path, validator);
            const std::string encoded = EncodePath(path);
            bool restRefused = false;
            if (!reader->Start(encoded, static_cast<curl_off_t>(from), &restRefused)) {
                if (!restRefused) return nullptr;
                from = 0;
                if (!reader->Start(encoded, 0, &restRefused)) return nullptr;
            }
        }
        lpOpened->ullStart = from;
        return RegisterHandle(std::move(reader));
    });
}
