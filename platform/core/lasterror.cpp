/*
 * Keeps a last error code per thread and builds critical sections on pthread mutexes. The mutex
 * lives inside the caller's CRITICAL_SECTION, which must be initialised before use and not copied
 * or moved until deleted.
 */
#include "platform/kernel.h"

#include <pthread.h>

#include <cerrno>
#include <new>

namespace {
thread_local DWORD t_lastError = 0;
}

MVAPI DWORD GetLastError() { return t_lastError; }
MVAPI void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::opaque));

namespace {
pthread_mutex_t* AsMutex(LPCRITICAL_SECTION cs) { return reinterpret_cast<pthread_mutex_t*>(cs->opaque); }
}  // namespace

MVAPI BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD, DWORD)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // A thread may enter a section it already holds, and must leave it as many times as it
    // entered.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(AsMutex(cs), &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        SetLastError(rc == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INTERNAL_ERROR);
        return FALSE;
    }
    return TRUE;
}

MVAPI void InitializeCriticalSection(LPCRITICAL_SECTION cs)
{
    // With no result to return, failure is thrown, whatever its cause.
    if (!InitializeCriticalSectionEx(cs, 0, 0)) throw std::bad_alloc();
}

MVAPI void EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(AsMutex(cs)); }
MVAPI void LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(AsMutex(cs)); }
MVAPI void DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(AsMutex(cs)); }
