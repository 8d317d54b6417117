// Remote's operations over FTP, to which the bodies hand an ftp:// URL once
// it has been split.
#pragma once

#include "remote/remote.h"
#include "transfer/operations.h"
#include "transfer/session.h"

void FtpInfoBody(CRemoteObj& obj, const SplitUrl& split, BSTR userName, BSTR password, IDispatch** pRetVal,
                 OperationHandles& h);
void FtpListBody(CRemoteObj& obj, const SplitUrl& split, BSTR userName, BSTR password, IDispatch** pRetVal,
                 OperationHandles& h);
void FtpMoveBody(CRemoteObj& obj, const SplitUrl& split, BSTR destinationUrl, bool overwrite, BSTR userName,
                 BSTR password, OperationHandles& h);
[[noreturn]] void FtpCopyBody();
void FtpMakeFolderBody(CRemoteObj& obj, const SplitUrl& split, BSTR userName, BSTR password, OperationHandles& h);
void FtpRemoveFolderBody(CRemoteObj& obj, const SplitUrl& split, bool recursive, BSTR userName, BSTR password,
                         OperationHandles& h);
