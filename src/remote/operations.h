// The bodies of Remote's operations, run inside the frame of CRemoteObj
// (after the result pointer and the arguments have been checked); each
// throws CMyException on its first failing step.
#pragma once

#include "remote/remote.h"
#include "transfer/operations.h"

void InfoBody(CRemoteObj& obj, BSTR url, BSTR userName, BSTR password, IDispatch** pRetVal, OperationHandles& h);
void ServerCopyBody(CRemoteObj& obj, const WCHAR* verb, BSTR url, BSTR destinationUrl, bool overwrite,
                    BSTR userName, BSTR password, OperationHandles& h);
void MakeFolderBody(CRemoteObj& obj, BSTR url, BSTR userName, BSTR password, OperationHandles& h);
void RemoveFolderBody(CRemoteObj& obj, BSTR url, bool recursive, BSTR userName, BSTR password, OperationHandles& h);
void ResumeDownloadBody(CRemoteObj& obj, BSTR url, BSTR localPathname, BSTR userName, BSTR password,
                        int* pRetVal, OperationHandles& h);
void ListBody(CRemoteObj& obj, BSTR url, BSTR userName, BSTR password, IDispatch** pRetVal, OperationHandles& h);
