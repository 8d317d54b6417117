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

// The URL's path with one leading separator removed: the rest is relative to
// the login folder, and "//" names an absolute path on the server.
std::u16string RemotePath(const std::u16string& path)
{
    if (!path.empty() && (path.front() == u'/' || path.front() == u'\\')) return path.substr(1);
    return path;
}

// The FTP transfer flags for get and put: binary, whatever the URL says.
constexpr DWORD kTransferFlags = FTP_TRANSFER_TYPE_BINARY | INTERNET_FLAG_NEED_FILE;

}  // namespace

void FtpBody(CConveyorObj& obj, FtpOperation op, BSTR url, BSTR localPathname, BSTR userName,
             BSTR password, OperationHandles& h)
{
    const SplitUrl split = SplitTransferUrl(url);
    const std::u16string host = split.host;
    const std::u16string remotePath = RemotePath(split.path);

    h.hSession = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!h.hSession) throw CMyException(CodeMessageEx(u"InternetOpen failed: error code ", GetLastError()));
    h.SessionOpened();

    obj.Fire_OnProgress(cnvConnecting, 0, 0);

    h.hConnect = InternetConnectW(h.hSession, host.c_str(), INTERNET_DEFAULT_FTP_PORT, userName,
                                  password, INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
    if (!h.hConnect)
        throw CMyException(
            CodeMessageEx(u"Failed to connect to FTP server: error code ", GetLastError()));

    obj.Fire_OnProgress(cnvSendingRequest, 0, 0);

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
