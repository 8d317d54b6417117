// UploadFile: the local file is opened and measured, then a bodiless PUT goes
// out; only when it is answered 200, 201 or 204 is the same request sent
// again with the file's length and bytes, in 1024-byte chunks with progress
// every tenth chunk.
#include <string>

#include <platform/kernel.h>

#include "conveyor.h"
#include "error.h"
#include "operations.h"
#include "session.h"

namespace {

std::u16string Decimal(unsigned long long value)
{
    std::u16string digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
        value /= 10;
    } while (value != 0);
    return digits;
}

}  // namespace

void UploadBody(CConveyorObj& obj, BSTR url, BSTR localPathname, BSTR userName, BSTR password,
                int* pRetVal, OperationHandles& h)
{
    const SplitUrl split = SplitTransferUrl(url);
    OpenHttpConnection(obj.Events(), split, userName, password, h);

    // The file is opened before anything is sent: the bodiless PUT already
    // empties an existing resource, so a file that cannot be read must not
    // get that far.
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

    const int firstStatus = OpenAndSendRequest(
        split, u"PUT", INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION, h);
    *pRetVal = firstStatus;
    // A DAV server answers the bodiless PUT onto an existing resource with 204
    // after emptying it: stopping there would leave the resource empty and
    // report success, so 204 goes on to the body like 200 and 201.
    if (firstStatus != 200 && firstStatus != 201 && firstStatus != 204) {
        CloseHandle(h.hFile);
        h.hFile = INVALID_HANDLE_VALUE;
        CloseInternetHandles(h);
        return;
    }

    const std::u16string header = u"Content-Length: " + Decimal(fileSize) + u"\r\n";
    if (!HttpAddRequestHeadersW(h.hRequest, header.c_str(), static_cast<DWORD>(-1),
                                HTTP_ADDREQ_FLAG_REPLACE))
        throw CMyException(CodeMessage(u"HttpAddRequestHeaders failed: error code ", GetLastError()));

    INTERNET_BUFFERSW buffers{};
    buffers.dwStructSize = sizeof(buffers);
    buffers.dwBufferTotal = fileSize32;
    if (!HttpSendRequestExW(h.hRequest, &buffers, nullptr, HSR_INITIATE, 0))
        throw CMyException(CodeMessage(u"HttpSendRequestEx failed: error code ", GetLastError()));

    obj.Fire_OnProgress(cnvTransferring, static_cast<int>(fileSize32), 0);

    BYTE chunk[1024];
    DWORD chunks = 0;
    DWORD sent = 0;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(h.hFile, chunk, sizeof(chunk), &read, nullptr))
            throw CMyException(CodeMessage(u"ReadFile failed: error code ", GetLastError()));
        if (read == 0) break;
        DWORD written = 0;
        if (!InternetWriteFile(h.hRequest, chunk, read, &written))
            throw CMyException(CodeMessage(u"InternetWriteFile failed: error code ", GetLastError()));
        ++chunks;
        sent += read;
        if (chunks % 10 == 0)
            obj.Fire_OnProgress(cnvTransferring, static_cast<int>(fileSize32), static_cast<int>(sent));
    }

    CloseHandle(h.hFile);
    h.hFile = INVALID_HANDLE_VALUE;

    if (!HttpEndRequestW(h.hRequest, nullptr, 0, 0))
        throw CMyException(CodeMessage(u"HttpEndRequest failed: error code ", GetLastError()));

    const int finalStatus = QueryStatusCode(h.hRequest);
    if (finalStatus != 200 && finalStatus != 201) *pRetVal = finalStatus;

    obj.Fire_OnProgress(cnvComplete, static_cast<int>(fileSize32), static_cast<int>(sent));
    CloseInternetHandles(h);
}
