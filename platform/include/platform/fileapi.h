// Local files: creating, reading, writing, sizing and closing them.
// Share mode 0 holds the file exclusively while the handle is open, also
// against other processes. Failures leave the Win32 code in the last error.
#pragma once

#include "types.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u

#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x1u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u

#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// Both members share the same eight bytes, low half first, so a HighPart of 1 with a LowPart of 0
// reads as a QuadPart of 4294967296.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

MVAPI HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                         LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                         DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
MVAPI BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                    LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
MVAPI BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                     LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
MVAPI DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
MVAPI BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
MVAPI BOOL FlushFileBuffers(HANDLE hFile);
MVAPI BOOL CloseHandle(HANDLE hObject);
MVAPI BOOL DeleteFileW(LPCWSTR lpFileName);
MVAPI BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                            DWORD dwMoveMethod);
// Cuts the file (or lengthens it) at the current position.
MVAPI BOOL SetEndOfFile(HANDLE hFile);

// A short named text kept with a file's contents, beside them (an extended
// attribute "user.molvane.<name>", as UTF-8), for as long as the file is
// there. MvGetFileTagW copies it with its null into lpszValue (*lpcchValue
// characters at most; the characters copied, null not counted, come back in
// it): FALSE with ERROR_FILE_NOT_FOUND for a file without it, also where the
// file system keeps no such attributes, and ERROR_INSUFFICIENT_BUFFER (the
// characters needed, null counted, in *lpcchValue) when it does not fit.
// MvSetFileTagW replaces it, or takes it away for a null lpszValue (no
// failure when there was none): FALSE with ERROR_NOT_SUPPORTED where the file
// system keeps no such attributes.
MVAPI BOOL MvGetFileTagW(HANDLE hFile, LPCWSTR lpszName, LPWSTR lpszValue, LPDWORD lpcchValue);
MVAPI BOOL MvSetFileTagW(HANDLE hFile, LPCWSTR lpszName, LPCWSTR lpszValue);
