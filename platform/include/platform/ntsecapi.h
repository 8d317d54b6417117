// The local security authority: the policy's private data, a machine-wide
// store of named secrets.
#pragma once

#include "types.h"

using LSA_HANDLE = void*;
using PLSA_HANDLE = LSA_HANDLE*;
using ACCESS_MASK = DWORD;

// Both lengths count bytes, not characters: a five-character name has Length 10, and MaximumLength
// 12 if its buffer also holds a terminator. Readers must go by Length, since the text need not be
// terminated. USHORT limits the text to 32767 characters.
struct LSA_UNICODE_STRING {
    USHORT Length;         // bytes, terminator not counted
    USHORT MaximumLength;  // bytes of the buffer
    WCHAR* Buffer;
};
using PLSA_UNICODE_STRING = LSA_UNICODE_STRING*;

struct LSA_OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PLSA_UNICODE_STRING ObjectName;
    ULONG Attributes;
    void* SecurityDescriptor;
    void* SecurityQualityOfService;
};
using PLSA_OBJECT_ATTRIBUTES = LSA_OBJECT_ATTRIBUTES*;

#define POLICY_VIEW_LOCAL_INFORMATION 0x00000001u
#define POLICY_GET_PRIVATE_INFORMATION 0x00000004u
#define POLICY_CREATE_SECRET 0x00000020u

// Tests only the sign, so a status with the top bit set counts as failure. That includes
// STATUS_DEVICE_BUSY, 0x80000011, as well as the 0xC... codes.
#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)
// The value is first fixed as a 32-bit pattern and then made signed, so 0xC0000034 becomes
// -1073741772 and compares equal to a returned NTSTATUS.
#define MV_NTSTATUS(x) static_cast<NTSTATUS>(static_cast<std::uint32_t>(x))
#define STATUS_SUCCESS MV_NTSTATUS(0x00000000)
#define STATUS_INVALID_HANDLE MV_NTSTATUS(0xC0000008)
#define STATUS_INVALID_PARAMETER MV_NTSTATUS(0xC000000D)
#define STATUS_NO_MEMORY MV_NTSTATUS(0xC0000017)
#define STATUS_ACCESS_DENIED MV_NTSTATUS(0xC0000022)
#define STATUS_OBJECT_NAME_NOT_FOUND MV_NTSTATUS(0xC0000034)
#define STATUS_INTERNAL_DB_CORRUPTION MV_NTSTATUS(0xC00000E4)
#define STATUS_INTERNAL_ERROR MV_NTSTATUS(0xC00000E5)
#define STATUS_UNSUCCESSFUL MV_NTSTATUS(0xC0000001)
#define STATUS_NOT_SUPPORTED MV_NTSTATUS(0xC00000BB)
#define STATUS_DEVICE_BUSY MV_NTSTATUS(0x80000011)
#define STATUS_OBJECT_PATH_NOT_FOUND MV_NTSTATUS(0xC000003A)
#define STATUS_DISK_FULL MV_NTSTATUS(0xC000007F)
#define STATUS_TOO_MANY_OPENED_FILES MV_NTSTATUS(0xC000011F)
#define STATUS_IO_DEVICE_ERROR MV_NTSTATUS(0xC0000185)
#define STATUS_UNMAPPABLE_CHARACTER MV_NTSTATUS(0xC0000162)

// Win32 codes that only a status conversion yields.
#ifndef ERROR_GEN_FAILURE
#define ERROR_GEN_FAILURE 31u
#endif
#ifndef ERROR_MR_MID_NOT_FOUND
// The result of LsaNtStatusToWinError for a status that has no Win32 counterpart.
#define ERROR_MR_MID_NOT_FOUND 317u
#endif
#ifndef ERROR_INTERNAL_DB_CORRUPTION
#define ERROR_INTERNAL_DB_CORRUPTION 1358u
#endif

MVAPI NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING SystemName,
                             PLSA_OBJECT_ATTRIBUTES ObjectAttributes, ACCESS_MASK DesiredAccess,
                             PLSA_HANDLE PolicyHandle);
// A null PrivateData deletes the secret stored under KeyName instead of storing an empty one.
MVAPI NTSTATUS LsaStorePrivateData(LSA_HANDLE PolicyHandle, PLSA_UNICODE_STRING KeyName,
                                   PLSA_UNICODE_STRING PrivateData);
// On success the caller owns the returned structure and gives it back with LsaFreeMemory, not with
// the task memory or string functions.
MVAPI NTSTATUS LsaRetrievePrivateData(LSA_HANDLE PolicyHandle, PLSA_UNICODE_STRING KeyName,
                                      PLSA_UNICODE_STRING* PrivateData);
MVAPI NTSTATUS LsaFreeMemory(void* Buffer);
MVAPI NTSTATUS LsaClose(LSA_HANDLE ObjectHandle);
// The Lsa calls report through their return value, so convert that status here rather than reading
// the last error.
MVAPI ULONG LsaNtStatusToWinError(NTSTATUS Status);

// The names of the private data that begin with Prefix (every name for a
// null one), in the order of their UTF-16 code units; names only, never a
// value. *Names: one block, freed with LsaFreeMemory, of *CountReturned
// counted strings, each with its null; null and 0 when no name matches (also
// when nothing was ever stored). Needs POLICY_GET_PRIVATE_INFORMATION.
MVAPI NTSTATUS MvLsaEnumeratePrivateDataNames(LSA_HANDLE PolicyHandle, PLSA_UNICODE_STRING Prefix,
                                              PLSA_UNICODE_STRING* Names, ULONG* CountReturned);
