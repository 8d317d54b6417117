// The handles one operation holds, and the operation bodies that run inside
// the frame of CConveyorObj (after the result pointer and the arguments have
// been checked). A body throws CMyException on the first failing step; the
// frame then closes whatever is still open.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <platform/fileapi.h>
#include <platform/ntsecapi.h>
#include <platform/oleauto.h>
#include <platform/wininet.h>

#include "running_calls.h"

class CConveyorObj;
class CProxy_IConveyorEvents;

struct OperationHandles {
    OperationHandles() noexcept : call(nullptr) {}
    // For a call that Cancel on its object may end.
    explicit OperationHandles(CRunningCalls& running) noexcept : call(&running) {}

    HINTERNET hSession = nullptr;
    HINTERNET hConnect = nullptr;
    HINTERNET hRequest = nullptr;
    HANDLE hFile = INVALID_HANDLE_VALUE;
    LSA_HANDLE hPolicy = nullptr;

    // The call's entry in its object's running calls: it names the session
    // while the session is open.
    CRunningCalls::CEntry call;

    // Closes what is open, innermost first: file, request, connection,
    // session, policy.
    void CloseAll() noexcept;
    // After InternetOpenW has given hSession.
    void SessionOpened() noexcept { call.SessionOpened(hSession); }
    // Closes hSession (InternetCloseHandle) and clears it.
    void CloseSession() noexcept;
};

// The response's body into the open local file: the Content-Length as the
// total, cnvTransferring before the first read and after every tenth, the
// file closed, then cnvComplete. The second form is for a body whose length
// is known otherwise (an FTP file's).
void ReceiveToFile(CProxy_IConveyorEvents& events, OperationHandles& h);
void ReceiveToFile(CProxy_IConveyorEvents& events, OperationHandles& h, DWORD total);

void DownloadBody(CConveyorObj& obj, BSTR url, BSTR localPathname, BSTR userName, BSTR password,
                  int* pRetVal, OperationHandles& h);
void UploadBody(CConveyorObj& obj, BSTR url, BSTR localPathname, BSTR userName, BSTR password,
                int* pRetVal, OperationHandles& h);
void VerbRequestBody(CConveyorObj& obj, BSTR url, BSTR userName, BSTR password, const WCHAR* verb,
                     int* pRetVal, OperationHandles& h);

enum class FtpOperation { Get, Put, Delete };
void FtpBody(CConveyorObj& obj, FtpOperation op, BSTR url, BSTR localPathname, BSTR userName,
             BSTR password, OperationHandles& h);

void StorePasswordBody(BSTR url, BSTR userName, BSTR password, OperationHandles& h);
void RetrievePasswordBody(BSTR url, BSTR userName, BSTR* pRetVal, OperationHandles& h);
void DeletePasswordBody(BSTR url, BSTR userName, OperationHandles& h);
// The host and user of every stored password, as the store keeps them.
std::vector<std::pair<std::u16string, std::u16string>> ListPasswordsBody(OperationHandles& h);
