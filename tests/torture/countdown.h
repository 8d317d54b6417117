// A countdown of allocations: once armed with N, the N-th allocation after
// arming fails, in any thread of the process; every other one goes to
// malloc. Disarmed by default. Which allocations it counts is the program's
// choice: countdown.cpp replaces the global operator new (std::bad_alloc, or
// null for the nothrow forms), curl_allocator.cpp gives libcurl its memory.
#pragma once

#include <atomic>
#include <cstddef>

namespace torture {

namespace detail {
inline std::atomic<bool> armed{false};
inline std::atomic<std::size_t> target{0};
inline std::atomic<std::size_t> count{0};
inline std::atomic<bool> reached{false};
}  // namespace detail

inline void Arm(std::size_t n)
{
    detail::reached = false;
    detail::count = 0;
    detail::target = n;
    detail::armed = true;
}

// Disarms; true when the armed allocation was reached (and failed).
inline bool Disarm()
{
    detail::armed = false;
    return detail::reached.exchange(false);
}

// Allocations counted since Arm; with Arm(0) nothing fails, only counts.
inline std::size_t Counted() { return detail::count.load(); }

// For the allocation functions: true when this allocation is the one to fail.
inline bool Fails()
{
    if (!detail::armed.load(std::memory_order_relaxed)) return false;
    const std::size_t n = detail::count.fetch_add(1) + 1;
    const std::size_t target = detail::target.load();
    if (target == 0 || n != target) return false;
    detail::reached = true;
    return true;
}

}  // namespace torture
