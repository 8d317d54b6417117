// Kernel services: the per-thread last-error value, critical sections and
// interlocked counters.
#pragma once

#include <atomic>

#include "types.h"

// The thread's last-error value lives once per process, in the platform
// library, so that a code set below the component is seen by its caller.
MVAPI DWORD GetLastError();
MVAPI void SetLastError(DWORD dwErrCode);

// A recursive lock. The storage is opaque and large enough for a
// recursive pthread mutex.
struct CRITICAL_SECTION {
    alignas(16) unsigned char opaque[64];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

// Returns FALSE (with the last error set) when the lock cannot be made.
MVAPI BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD spinCount, DWORD flags);
MVAPI void InitializeCriticalSection(LPCRITICAL_SECTION cs);
MVAPI void EnterCriticalSection(LPCRITICAL_SECTION cs);
MVAPI void LeaveCriticalSection(LPCRITICAL_SECTION cs);
MVAPI void DeleteCriticalSection(LPCRITICAL_SECTION cs);

inline LONG InterlockedIncrement(LONG volatile* p)
{
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* p)
{
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline ULONG InterlockedIncrement(ULONG volatile* p)
{
    return __atomic_add_fetch(p, 1u, __ATOMIC_SEQ_CST);
}
inline ULONG InterlockedDecrement(ULONG volatile* p)
{
    return __atomic_sub_fetch(p, 1u, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG InterlockedLoad(LONG volatile* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
