// UploadFile: the local file is opened and measured, then one PUT goes out.
// Its first send carries only the head, with the file's length, and asks the
// server to continue; only when the server takes the body (the platform
// reports that go-ahead as status 100) does the same request go on with the
// file's bytes, in 1024-byte chunks with progress every tenth chunk. Any other
// answer is the result, and the server's file has not been touched.
#include <string>

#include <platform/kernel.h>

#include "conveyor.h"
#include "error.h"
#include "operations.h"
#include "session.h"

namespace {

constexpr int kGoAhead = 100;

std::u16string Decimal(unsigned long long value)
{
    std::u16string digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
        value /= 10;
    } while (value != 0);
    return digits;
}

// The file no longer has the length the request announced: the request is
// given up, so the server never takes a body that is not the file.
std::u16string ChangedFileMessage(BSTR localPathname, const char16_t* how, unsigned long long read,
                                  unsigned long long size)
{
    std::u16string text = u"Local file '";
    if (localPathname) text += QuotedText(localPathname);
    text += u"' ";
    text += how;
    text += u" while it was being sent: ";
    text += read > size ? u"more than" : Decimal(read) + u" of";
    text += u" its " + Decimal(size) + u" bytes read";
    return text;
}

}  // namespace

void UploadBody(CConveyorObj& obj, BSTR url, BSTR localPathname, BSTR userName, BSTR password,
                int* pRetVal, OperationHandles& h)
{
    const SplitUrl split = SplitTransferUrl(url);
    OpenHttpConnection(obj.Events(), split, userName, password, h);

    // The file is opened and measured before anything is sent: the head
    // announces its length, and a file that cannot be read sends nothing.
    h.hFile = CreateFileW(localPathname, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h.hFile == INVALID_HANDLE_VALUE) throw CMyException(LocalFileMessage(localPathname, GetLastError()));

    // The size is taken whole, so files of 4 GiB - 1 bytes and more go out
    // with their real length: the header carries all of it, dwBufferTotal
    // its low 32 bits, and the events the 32-bit values.
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h.hFile, &size))
        throw CMyException(CodeMessage(u"GetFileSize failed: error code ", GetLastError()));
    const auto fileSize = static_cast<unsigned long long>(size.QuadPart);
    const auto fileSize32 = static_cast<DWORD>(fileSize);

    // HTTP/1.1: a server answers a head that asks to continue only then.
    OpenRequest(split, u"PUT", INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION,
                u"HTTP/1.1", h);

    const std::u16string header = u"Content-Length: " + Decimal(fileSize) + u"\r\n";
    if (!HttpAddRequestHeadersW(h.hRequest, header.c_str(), static_cast<DWORD>(-1),
                                HTTP_ADDREQ_FLAG_REPLACE))
        throw CMyException(CodeMessage(u"HttpAddRequestHeaders failed: error code ", GetLastError()));

    const int firstStatus = SendRequest(h);
    *pRetVal = firstStatus;
    if (firstStatus != kGoAhead) {
        CloseHandle(h.hFile);
        h.hFile = INVALID_HANDLE_VALUE;
        CloseInternetHandles(h);
        return;
    }

    INTERNET_BUFFERSW buffers{};
    buffers.dwStructSize = sizeof(buffers);
    buffers.dwBufferTotal = fileSize32;
    if (!HttpSendRequestExW(h.hRequest, &buffers, nullptr, HSR_INITIATE, 0))
        throw CMyException(CodeMessage(u"HttpSendRequestEx failed: error code ", GetLastError()));

    obj.Fire_OnProgress(cnvTransferring, static_cast<int>(fileSize32), 0);

    BYTE chunk[1024];
    DWORD chunks = 0;
    unsigned long long sent = 0;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(h.hFile, chunk, sizeof(chunk), &read, nullptr))
            throw CMyException(CodeMessage(u"ReadFile failed: error code ", GetLastError()));
        if (read == 0) break;
        if (read > fileSize - sent)
            throw CMyException(ChangedFileMessage(localPathname, u"grew", sent + read, fileSize));
        DWORD written = 0;
        if (!InternetWriteFile(h.hRequest, chunk, read, &written))
            throw CMyException(CodeMessage(u"InternetWriteFile failed: error code ", GetLastError()));
        ++chunks;
        sent += read;
        if (chunks % 10 == 0)
            obj.Fire_OnProgress(cnvTransferring, static_cast<int>(fileSize32),
                                static_cast<int>(static_cast<DWORD>(sent)));
    }
    if (sent != fileSize) throw CMyException(ChangedFileMessage(localPathname, u"shrank", sent, fileSize));

    CloseHandle(h.hFile);
    h.hFile = INVALID_HANDLE_VALUE;

    if (!HttpEndRequestW(h.hRequest, nullptr, 0, 0))
        throw CMyException(CodeMessage(u"HttpEndRequest failed: error code ", GetLastError()));

    // The go-ahead said only that the server takes the body: its answer to
    // the body is the result.
    *pRetVal = QueryStatusCode(h.hRequest);

    obj.Fire_OnProgress(cnvComplete, static_cast<int>(fileSize32), static_cast<int>(static_cast<DWORD>(sent)));
    CloseInternetHandles(h);
}
