// The outer frame of an exported call that reports failure through its
// result and the thread's last error: no C++ exception may cross it, and one
// that reaches it (an allocation that failed) is reported like any failure.
#pragma once

#include <type_traits>
#include <utility>

#include "platform/kernel.h"

namespace molvane::core {

// Runs `body`, the whole of the call. Should it throw, the last error becomes
// `code` and the call returns `failure`. Inline: the small reads and writes
// pay nothing for it.
template <class F, class R = std::invoke_result_t<F&>>
inline R GuardedCall(std::type_identity_t<R> failure, DWORD code, F&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        SetLastError(code);
        return failure;
    }
}

// The usual case: what escapes is taken for memory that ran out.
template <class F, class R = std::invoke_result_t<F&>>
inline R GuardedCall(std::type_identity_t<R> failure, F&& body) noexcept
{
    return GuardedCall(failure, ERROR_NOT_ENOUGH_MEMORY, std::forward<F>(body));
}

// For calls that return their status instead of setting the last error.
template <class F>
inline LONG GuardedStatus(F&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace molvane::core
