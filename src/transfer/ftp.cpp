// FTPGetFile, FTPPutFile and FTPDeleteFile: one procedure that connects to
// port 21 as a passive FTP service and issues a single FTP call; the bytes
// move inside that call. Every failure after the URL split carries the
// server's last reply where the platform reports one.
#include <molvane/molvane.h>
#include <platform/kernel.h>

#include "conveyor.h"
#include "error.h"
#include "operations.h"
#include "session.h"

namespace {

// The FTP transfer flags for get and put: binary, whatever the URL says.
constexpr DWORD kTransferFlags = FTP_TRANSFER_TYPE_BINARY | INTERNET_FLAG_NEED_FILE;

}  // namespace

void FtpBody(CConveyorObj& obj, FtpOperation op, BSTR url, BSTR localPathname, BSTR userName,
             BSTR password, OperationHandles& h)
{
    const SplitUrl split = SplitTransferUrl(url);
    const std::u16string host = split.host;
    const std::u16string remotePath = FtpRemotePath(split.path);

    OpenFtpConnection(obj.Events(), host, INTERNET_DEFAULT_FTP_PORT, userName, password, h);

    switch (op) {
    case FtpOperation::Get:
        if (!FtpGetFileW(h.hConnect, remotePath.c_str(), localPathname, FALSE,
                         FILE_ATTRIBUTE_NORMAL, kTransferFlags, 0))
            throw CMyException(CodeMessageEx(u"FtpGetFile failed: error code ", GetLastError()));
        break;
    case FtpOperation::Put:
        if (!FtpPutFileW(h.hConnect, localPathname, remotePath.c_str(), kTransferFlags, 0))
            throw CMyException(CodeMessageEx(u"FtpPutFile failed: error code ", GetLastError()));
        break;
    case FtpOperation::Delete:
        if (!FtpDeleteFileW(h.hConnect, remotePath.c_str()))
            throw CMyException(CodeMessageEx(u"FtpDeleteFile failed: error code ", GetLastError()));
        break;
    }

    obj.Fire_OnProgress(cnvComplete, 0, 0);

    InternetCloseHandle(h.hConnect);
    h.hConnect = nullptr;
    h.CloseSession();
}
