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

// CREATE_NEW fails when the file exists, OPEN_EXISTING and TRUNCATE_EXISTING fail when it does
// not. CREATE_ALWAYS empties an existing file, while OPEN_ALWAYS keeps its contents.
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x1u
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u

// This is also a possible low half of a real size: a file of 0x1FFFFFFFF bytes has it with a high
// half of 1. A caller has to consult the last error to tell failure from such a size.
#define INVALID_FILE_SIZE 0xFFFFFFFFu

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
// At the end of a file the call succeeds with zero bytes read, so a read loop must test the count
// as well as the result.
MVAPI BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                    LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
MVAPI BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                     LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
MVAPI DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
MVAPI BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
MVAPI BOOL FlushFileBuffers(HANDLE hFile);
MVAPI BOOL CloseHandle(HANDLE hObject);
MVAPI BOOL DeleteFileW(LPCWSTR lpFileName);
