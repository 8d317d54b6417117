// The Internet client: URL splitting, sessions, HTTP requests with bodies,
// FTP file operations and the server's last reply. Used synchronously: every
// call blocks its caller's thread until it is done. Failures return NULL or
// FALSE and leave the reason in the thread's last-error value.
#pragma once

#include "types.h"

using HINTERNET = void*;
using INTERNET_PORT = WORD;

// Error codes of the Internet client.
#define ERROR_INTERNET_OUT_OF_HANDLES 12001u
#define ERROR_INTERNET_TIMEOUT 12002u
#define ERROR_INTERNET_EXTENDED_ERROR 12003u
#define ERROR_INTERNET_INTERNAL_ERROR 12004u
#define ERROR_INTERNET_INVALID_URL 12005u
#define ERROR_INTERNET_UNRECOGNIZED_SCHEME 12006u
#define ERROR_INTERNET_NAME_NOT_RESOLVED 12007u
#define ERROR_INTERNET_PROTOCOL_NOT_FOUND 12008u
#define ERROR_INTERNET_INVALID_OPTION 12009u
#define ERROR_INTERNET_BAD_OPTION_LENGTH 12010u
#define ERROR_INTERNET_OPTION_NOT_SETTABLE 12011u
#define ERROR_INTERNET_SHUTDOWN 12012u
#define ERROR_INTERNET_INCORRECT_USER_NAME 12013u
#define ERROR_INTERNET_INCORRECT_PASSWORD 12014u
#define ERROR_INTERNET_LOGIN_FAILURE 12015u
#define ERROR_INTERNET_INVALID_OPERATION 12016u
#define ERROR_INTERNET_OPERATION_CANCELLED 12017u
#define ERROR_INTERNET_INCORRECT_HANDLE_TYPE 12018u
#define ERROR_INTERNET_INCORRECT_HANDLE_STATE 12019u
#define ERROR_INTERNET_NOT_PROXY_REQUEST 12020u
#define ERROR_INTERNET_REGISTRY_VALUE_NOT_FOUND 12021u
#define ERROR_INTERNET_BAD_REGISTRY_PARAMETER 12022u
#define ERROR_INTERNET_NO_DIRECT_ACCESS 12023u
#define ERROR_INTERNET_NO_CONTEXT 12024u
#define ERROR_INTERNET_NO_CALLBACK 12025u
#define ERROR_INTERNET_REQUEST_PENDING 12026u
#define ERROR_INTERNET_INCORRECT_FORMAT 12027u
#define ERROR_INTERNET_ITEM_NOT_FOUND 12028u
#define ERROR_INTERNET_CANNOT_CONNECT 12029u
#define ERROR_INTERNET_CONNECTION_ABORTED 12030u
#define ERROR_INTERNET_CONNECTION_RESET 12031u
#define ERROR_INTERNET_FORCE_RETRY 12032u
#define ERROR_INTERNET_INVALID_PROXY_REQUEST 12033u
#define ERROR_INTERNET_NEED_UI 12034u
#define ERROR_INTERNET_HANDLE_EXISTS 12036u
#define ERROR_INTERNET_SEC_CERT_DATE_INVALID 12037u
#define ERROR_INTERNET_SEC_CERT_CN_INVALID 12038u
#define ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR 12039u
#define ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR 12040u
#define ERROR_INTERNET_MIXED_SECURITY 12041u
#define ERROR_INTERNET_CHG_POST_IS_NON_SECURE 12042u
#define ERROR_INTERNET_POST_IS_NON_SECURE 12043u
#define ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED 12044u
#define ERROR_INTERNET_INVALID_CA 12045u
#define ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP 12046u
#define ERROR_INTERNET_ASYNC_THREAD_FAILED 12047u
#define ERROR_INTERNET_REDIRECT_SCHEME_CHANGE 12048u
#define ERROR_INTERNET_DIALOG_PENDING 12049u
#define ERROR_INTERNET_RETRY_DIALOG 12050u
#define ERROR_INTERNET_HTTPS_HTTP_SUBMIT_REDIR 12052u
#define ERROR_INTERNET_INSERT_CDROM 12053u
#define ERROR_HTTP_HEADER_NOT_FOUND 12150u
#define ERROR_HTTP_DOWNLEVEL_SERVER 12151u
#define ERROR_HTTP_INVALID_SERVER_RESPONSE 12152u
#define ERROR_HTTP_INVALID_HEADER 12153u
#define ERROR_HTTP_INVALID_QUERY_REQUEST 12154u
#define ERROR_HTTP_HEADER_ALREADY_EXISTS 12155u
#define ERROR_HTTP_REDIRECT_FAILED 12156u
#define ERROR_INTERNET_SECURITY_CHANNEL_ERROR 12157u
#define ERROR_INTERNET_UNABLE_TO_CACHE_FILE 12158u
#define ERROR_INTERNET_TCPIP_NOT_INSTALLED 12159u
#define ERROR_HTTP_NOT_REDIRECTED 12160u
#define ERROR_HTTP_COOKIE_NEEDS_CONFIRMATION 12161u
#define ERROR_HTTP_COOKIE_DECLINED 12162u
#define ERROR_INTERNET_DISCONNECTED 12163u
#define ERROR_INTERNET_SERVER_UNREACHABLE 12164u
#define ERROR_INTERNET_PROXY_SERVER_UNREACHABLE 12165u
#define ERROR_INTERNET_BAD_AUTO_PROXY_SCRIPT 12166u
#define ERROR_INTERNET_UNABLE_TO_DOWNLOAD_SCRIPT 12167u
#define ERROR_HTTP_REDIRECT_NEEDS_CONFIRMATION 12168u
#define ERROR_INTERNET_SEC_INVALID_CERT 12169u
#define ERROR_INTERNET_SEC_CERT_REVOKED 12170u
#define ERROR_INTERNET_FAILED_DUETOSECURITYCHECK 12171u

enum INTERNET_SCHEME : int {
    INTERNET_SCHEME_PARTIAL = -2,
    INTERNET_SCHEME_UNKNOWN = -1,
    INTERNET_SCHEME_DEFAULT = 0,
    INTERNET_SCHEME_FTP = 1,
    INTERNET_SCHEME_GOPHER = 2,
    INTERNET_SCHEME_HTTP = 3,
    INTERNET_SCHEME_HTTPS = 4,
    INTERNET_SCHEME_FILE = 5,
    INTERNET_SCHEME_NEWS = 6,
    INTERNET_SCHEME_MAILTO = 7,
};

#define INTERNET_INVALID_PORT_NUMBER 0
#define INTERNET_DEFAULT_FTP_PORT 21
#define INTERNET_DEFAULT_HTTP_PORT 80
#define INTERNET_DEFAULT_HTTPS_PORT 443

struct URL_COMPONENTSW {
    DWORD dwStructSize;
    LPWSTR lpszScheme;
    DWORD dwSchemeLength;
    INTERNET_SCHEME nScheme;
    LPWSTR lpszHostName;
    DWORD dwHostNameLength;
    INTERNET_PORT nPort;
    LPWSTR lpszUserName;
    DWORD dwUserNameLength;
    LPWSTR lpszPassword;
    DWORD dwPasswordLength;
    LPWSTR lpszUrlPath;
    DWORD dwUrlPathLength;
    LPWSTR lpszExtraInfo;
    DWORD dwExtraInfoLength;
};
using LPURL_COMPONENTSW = URL_COMPONENTSW*;

struct INTERNET_BUFFERSW {
    DWORD dwStructSize;
    INTERNET_BUFFERSW* Next;
    LPCWSTR lpcszHeader;
    DWORD dwHeadersLength;
    DWORD dwHeadersTotal;
    LPVOID lpvBuffer;
    DWORD dwBufferLength;
    DWORD dwBufferTotal;
    DWORD dwOffsetLow;
    DWORD dwOffsetHigh;
};
using LPINTERNET_BUFFERSW = INTERNET_BUFFERSW*;

// InternetOpenW access types.
#define INTERNET_OPEN_TYPE_PRECONFIG 0u
#define INTERNET_OPEN_TYPE_DIRECT 1u
#define INTERNET_OPEN_TYPE_PROXY 3u
#define INTERNET_FLAG_ASYNC 0x10000000u

// InternetConnectW services.
#define INTERNET_SERVICE_FTP 1u
#define INTERNET_SERVICE_GOPHER 2u
#define INTERNET_SERVICE_HTTP 3u

// Request and connection flags.
#define INTERNET_FLAG_RELOAD 0x80000000u
#define INTERNET_FLAG_RAW_DATA 0x40000000u
#define INTERNET_FLAG_EXISTING_CONNECT 0x20000000u
#define INTERNET_FLAG_PASSIVE 0x08000000u
#define INTERNET_FLAG_NO_CACHE_WRITE 0x04000000u
#define INTERNET_FLAG_DONT_CACHE INTERNET_FLAG_NO_CACHE_WRITE
#define INTERNET_FLAG_MAKE_PERSISTENT 0x02000000u
#define INTERNET_FLAG_FROM_CACHE 0x01000000u
#define INTERNET_FLAG_SECURE 0x00800000u
#define INTERNET_FLAG_KEEP_CONNECTION 0x00400000u
#define INTERNET_FLAG_NO_AUTO_REDIRECT 0x00200000u
#define INTERNET_FLAG_NEED_FILE 0x00000010u
#define FTP_TRANSFER_TYPE_UNKNOWN 0x00000000u
#define FTP_TRANSFER_TYPE_ASCII 0x00000001u
#define FTP_TRANSFER_TYPE_BINARY 0x00000002u

// HttpQueryInfoW levels and modifiers.
#define HTTP_QUERY_CONTENT_LENGTH 5u
#define HTTP_QUERY_LAST_MODIFIED 11u
#define HTTP_QUERY_ETAG 54u
// Any header: the buffer holds its name on the way in, its value on the way out.
#define HTTP_QUERY_CUSTOM 65535u
#define HTTP_QUERY_STATUS_CODE 19u
#define HTTP_QUERY_STATUS_TEXT 20u
#define HTTP_QUERY_RAW_HEADERS_CRLF 22u
#define HTTP_QUERY_FLAG_NUMBER 0x20000000u
#define HTTP_QUERY_FLAG_NUMBER64 0x08000000u

// HttpAddRequestHeadersW modifiers.
#define HTTP_ADDREQ_FLAG_ADD_IF_NEW 0x10000000u
#define HTTP_ADDREQ_FLAG_ADD 0x20000000u
#define HTTP_ADDREQ_FLAG_REPLACE 0x80000000u

// HttpSendRequestExW flags.
#define HSR_ASYNC 0x00000001u
#define HSR_SYNC 0x00000004u
#define HSR_USE_CONTEXT 0x00000008u
#define HSR_INITIATE 0x00000008u

MVAPI BOOL InternetCrackUrlW(LPCWSTR lpszUrl, DWORD dwUrlLength, DWORD dwFlags,
                             LPURL_COMPONENTSW lpUrlComponents);

MVAPI HINTERNET InternetOpenW(LPCWSTR lpszAgent, DWORD dwAccessType, LPCWSTR lpszProxy,
                              LPCWSTR lpszProxyBypass, DWORD dwFlags);
MVAPI HINTERNET InternetConnectW(HINTERNET hInternet, LPCWSTR lpszServerName,
                                 INTERNET_PORT nServerPort, LPCWSTR lpszUserName,
                                 LPCWSTR lpszPassword, DWORD dwService, DWORD dwFlags,
                                 DWORD_PTR dwContext);
MVAPI BOOL InternetCloseHandle(HINTERNET hInternet);

// Cancels the session of an open handle from any thread: whatever call runs
// on that session or on a handle made from it ends at once, and every later
// call on them but the closing fails, each with
// ERROR_INTERNET_OPERATION_CANCELLED. The handles stay open for their owner
// to close. FALSE with ERROR_INVALID_HANDLE for a handle that is not open.
MVAPI BOOL MvInternetCancel(HINTERNET hInternet);

// How many Internet handles of any kind are open in the process (for tests
// and diagnostics: a call that returned holds none).
MVAPI DWORD MvInternetOpenHandleCount();

MVAPI HINTERNET HttpOpenRequestW(HINTERNET hConnect, LPCWSTR lpszVerb, LPCWSTR lpszObjectName,
                                 LPCWSTR lpszVersion, LPCWSTR lpszReferrer,
                                 LPCWSTR* lplpszAcceptTypes, DWORD dwFlags, DWORD_PTR dwContext);
MVAPI BOOL HttpSendRequestW(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength,
                            LPVOID lpOptional, DWORD dwOptionalLength);
MVAPI BOOL HttpQueryInfoW(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer,
                          LPDWORD lpdwBufferLength, LPDWORD lpdwIndex);
MVAPI BOOL HttpAddRequestHeadersW(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength,
                                  DWORD dwModifiers);
MVAPI BOOL HttpSendRequestExW(HINTERNET hRequest, LPINTERNET_BUFFERSW lpBuffersIn,
                              LPINTERNET_BUFFERSW lpBuffersOut, DWORD dwFlags,
                              DWORD_PTR dwContext);
MVAPI BOOL HttpEndRequestW(HINTERNET hRequest, LPINTERNET_BUFFERSW lpBuffersOut, DWORD dwFlags,
                           DWORD_PTR dwContext);
MVAPI BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                            LPDWORD lpdwNumberOfBytesRead);
MVAPI BOOL InternetWriteFile(HINTERNET hFile, LPCVOID lpBuffer, DWORD dwNumberOfBytesToWrite,
                             LPDWORD lpdwNumberOfBytesWritten);

MVAPI BOOL FtpGetFileW(HINTERNET hConnect, LPCWSTR lpszRemoteFile, LPCWSTR lpszNewFile,
                       BOOL fFailIfExists, DWORD dwFlagsAndAttributes, DWORD dwFlags,
                       DWORD_PTR dwContext);
MVAPI BOOL FtpPutFileW(HINTERNET hConnect, LPCWSTR lpszLocalFile, LPCWSTR lpszNewRemoteFile,
                       DWORD dwFlags, DWORD_PTR dwContext);
MVAPI BOOL FtpDeleteFileW(HINTERNET hConnect, LPCWSTR lpszFileName);

// A time as 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x400u
#define ERROR_NO_MORE_FILES 18u

// One entry of an FTP folder listing. Times the server did not give are
// zero; a LIST time is the server's own clock, read as UTC.
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;  // FILE_ATTRIBUTE_DIRECTORY, _REPARSE_POINT (a link) or _NORMAL
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// Lists the folder lpszSearchFile (relative to the login folder; empty or
// null for the login folder itself) with MLSD, or with LIST on a server
// that does not know MLSD, and gives its first entry; the folder itself and
// its parent are no entries. The listing is read to its end here; the find
// handle hands out the rest (InternetFindNextFileW) and is closed with
// InternetCloseHandle. An empty folder: null with ERROR_NO_MORE_FILES. A
// refusal: ERROR_INTERNET_EXTENDED_ERROR with the server's reply. A LIST
// that is empty for a folder its parent does not show (servers that answer
// a missing folder so): ERROR_PATH_NOT_FOUND. A name too long for
// cFileName: ERROR_FILENAME_EXCED_RANGE. dwFlags is unused.
MVAPI HINTERNET FtpFindFirstFileW(HINTERNET hConnect, LPCWSTR lpszSearchFile,
                                  LPWIN32_FIND_DATAW lpFindFileData, DWORD dwFlags,
                                  DWORD_PTR dwContext);
// The next entry; FALSE with ERROR_NO_MORE_FILES after the last.
MVAPI BOOL InternetFindNextFileW(HINTERNET hFind, LPVOID lpvFindData);

// One file or folder: SIZE and MDTM for a file; a name that SIZE refuses
// (550, or 500, 502, 504 on a server without SIZE) is looked for in its
// parent's listing, where a folder shows. FALSE with
// ERROR_FILE_NOT_FOUND when it is not there (the last reply is SIZE's).
MVAPI BOOL MvFtpGetFileInfoW(HINTERNET hConnect, LPCWSTR lpszFile, LPWIN32_FIND_DATAW lpFindFileData);

// What MvFtpOpenFileFromW found. The validator stands for one version of
// the file: its SIZE and MDTM as "size time" (the time as the server wrote
// it); empty when the server gives not both.
struct MV_FTP_OPENED_FILEW {
    ULONGLONG ullFileSize;  // SIZE's answer; 0 when there is none
    ULONGLONG ullStart;     // the byte the data begins at: the offset asked for, or 0
    WCHAR szValidator[64];
};
using LPMV_FTP_OPENED_FILEW = MV_FTP_OPENED_FILEW*;

// Opens a remote file for reading with InternetReadFile (binary). The data
// begins at ullOffset (REST, then RETR) only while the file is still the
// version lpszValidator names and holds that many bytes; else, and on a
// server that refuses REST (500, 502, 504), the whole file comes from byte 0.
// When that version holds exactly ullOffset bytes, nothing is sent (no
// RETR): the handle reads to its end at once. A transfer from an
// offset that ends short of SIZE fails its read, and so does one whose
// file's SIZE and MDTM are no longer the validator once all has come
// (ERROR_INTERNET_FORCE_RETRY: it may hold bytes of two versions). Until the handle is closed, its
// connection serves no other call (ERROR_INTERNET_INCORRECT_HANDLE_STATE);
// closing the connection ends the read. A refusal:
// ERROR_INTERNET_EXTENDED_ERROR with the server's reply.
MVAPI HINTERNET MvFtpOpenFileFromW(HINTERNET hConnect, LPCWSTR lpszFileName, ULONGLONG ullOffset,
                                   LPCWSTR lpszValidator, LPMV_FTP_OPENED_FILEW lpOpened);

// RNFR and RNTO; MKD; RMD. A refusal: ERROR_INTERNET_EXTENDED_ERROR with
// the server's reply.
MVAPI BOOL FtpRenameFileW(HINTERNET hConnect, LPCWSTR lpszExisting, LPCWSTR lpszNew);
MVAPI BOOL FtpCreateDirectoryW(HINTERNET hConnect, LPCWSTR lpszDirectory);
MVAPI BOOL FtpRemoveDirectoryW(HINTERNET hConnect, LPCWSTR lpszDirectory);

// The text of the server's last reply on the calling thread (FTP), handed out
// by a size query (no buffer) followed by a copy.
MVAPI BOOL InternetGetLastResponseInfoW(LPDWORD lpdwError, LPWSTR lpszBuffer,
                                        LPDWORD lpdwBufferLength);

// Sets the calling thread's last reply; used by the client itself and by
// tests that need a known reply.
MVAPI void MvSetLastResponseInfo(DWORD dwError, LPCWSTR lpszText);

// A calendar time, as the platform's time calls give it.
struct SYSTEMTIME {
    WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", also the RFC 850 and
// asctime forms) as UTC. FALSE with ERROR_INVALID_PARAMETER for text of no
// such form. dwReserved must be 0.
MVAPI BOOL InternetTimeToSystemTimeW(LPCWSTR lpszTime, LPSYSTEMTIME pst, DWORD dwReserved);

// A FILETIME as a calendar time (UTC).
MVAPI BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);

// One <response> of a WebDAV multistatus answer (the body of a 207), with
// the DAV properties it gives; its strings are the caller's, freed with
// MvDavFreeEntry.
struct MV_DAV_ENTRYW {
    DWORD dwStatus;        // the response's status, 0 when it names none
    BOOL fCollection;      // a folder
    BOOL fHasSize;
    ULONGLONG ullSize;     // getcontentlength
    LPWSTR lpszHref;       // as the server wrote it (percent-encoded)
    LPWSTR lpszLastModified;  // getlastmodified, an HTTP date; empty when none
    LPWSTR lpszETag;       // getetag, quotes included; empty when none
};

// Reads the body of a sent PROPFIND request (status 207) to its end and
// gives its first response. FALSE with ERROR_INTERNET_EXTENDED_ERROR when
// the body is no well-formed multistatus or holds no response, the reason
// then being the last response info; a failed read gives its own code.
MVAPI BOOL MvDavReadFirstEntryW(HINTERNET hRequest, MV_DAV_ENTRYW* lpEntry);
MVAPI void MvDavFreeEntry(MV_DAV_ENTRYW* lpEntry);

// Reads the body of a sent PROPFIND request (status 207) to its end, calling
// lpfnEntry for each response as soon as it has been read (the entry's
// strings live until the call returns); a callback that returns FALSE stops
// the reading with ERROR_INTERNET_OPERATION_CANCELLED. Failures as MvDavReadFirstEntryW's.
using MV_DAV_ENTRY_CALLBACK = BOOL (*)(const MV_DAV_ENTRYW* lpEntry, void* lpContext);
MVAPI BOOL MvDavReadEntriesW(HINTERNET hRequest, MV_DAV_ENTRY_CALLBACK lpfnEntry, void* lpContext);
