// DownloadFile: GET the resource and, for status 200 only, write its body to
// the local file in 1024-byte reads, raising progress every tenth read.
#include <platform/kernel.h>

#include "conveyor.h"
#include "error.h"
#include "operations.h"
#include "session.h"

namespace {

// The Content-Length as a 32-bit number; 0 when the response has none.
DWORD QueryContentLength(HINTERNET hRequest)
{
    DWORD length = 0;
    DWORD size = sizeof(length);
    HttpQueryInfoW(hRequest, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length, &size,
                   nullptr);
    return length;
}

}  // namespace

void ReceiveToFile(CProxy_IConveyorEvents& events, OperationHandles& h)
{
    ReceiveToFile(events, h, QueryContentLength(h.hRequest));
}

void ReceiveToFile(CProxy_IConveyorEvents& events, OperationHandles& h, DWORD total)
{
    events.Fire_OnProgress(cnvTransferring, static_cast<int>(total), 0);

    BYTE chunk[1024];
    DWORD chunks = 0;
    DWORD received = 0;
    for (;;) {
        DWORD read = 0;
        if (!InternetReadFile(h.hRequest, chunk, sizeof(chunk), &read))
            throw CMyException(CodeMessage(u"InternetReadFile failed: error code ", GetLastError()));
        if (read == 0) break;
        DWORD written = 0;
        if (!WriteFile(h.hFile, chunk, read, &written, nullptr))
            throw CMyException(CodeMessage(u"WriteFile failed: error code ", GetLastError()));
        ++chunks;
        received += read;
        if (chunks % 10 == 0)
            events.Fire_OnProgress(cnvTransferring, static_cast<int>(total), static_cast<int>(received));
    }

    // The file layer may still hold the last writes: a failure to put them
    // out at close is a failed write, never a complete download.
    const BOOL closed = CloseHandle(h.hFile);
    h.hFile = INVALID_HANDLE_VALUE;
    if (!closed) throw CMyException(CodeMessage(u"WriteFile failed: error code ", GetLastError()));
    events.Fire_OnProgress(cnvComplete, static_cast<int>(total), static_cast<int>(received));
}

void DownloadBody(CConveyorObj& obj, BSTR url, BSTR localPathname, BSTR userName, BSTR password,
                  int* pRetVal, OperationHandles& h)
{
    const SplitUrl split = SplitTransferUrl(url);
    OpenHttpConnection(obj.Events(), split, userName, password, h);

    const int status = OpenAndSendRequest(split, u"GET", INTERNET_FLAG_NO_CACHE_WRITE, h);
    *pRetVal = status;
    if (status != 200) {
        CloseInternetHandles(h);
        return;
    }

    h.hFile = CreateFileW(localPathname, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h.hFile == INVALID_HANDLE_VALUE) throw CMyException(LocalFileMessage(localPathname, GetLastError()));

    ReceiveToFile(obj.Events(), h);
    CloseInternetHandles(h);
}
