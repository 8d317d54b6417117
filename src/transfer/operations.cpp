#include "operations.h"

#include <platform/fileapi.h>
#include <platform/ntsecapi.h>
#include <platform/wininet.h>

void OperationHandles::CloseSession() noexcept
{
    call.SessionClosing();
    InternetCloseHandle(hSession);
    hSession = nullptr;
}

void OperationHandles::CloseAll() noexcept
{
    if (hFile != INVALID_HANDLE_VALUE && hFile != nullptr) {
        CloseHandle(hFile);
        hFile = INVALID_HANDLE_VALUE;
    }
    if (hRequest) {
        InternetCloseHandle(hRequest);
        hRequest = nullptr;
    }
    if (hConnect) {
        InternetCloseHandle(hConnect);
        hConnect = nullptr;
    }
    if (hSession) CloseSession();
    if (hPolicy) {
        LsaClose(hPolicy);
        hPolicy = nullptr;
    }
}
