// The one stall rule of the client's transfers, HTTP and FTP alike, receive
// and send: a transfer has stalled when, over a whole receive (send) timeout,
// it moved fewer than a floor of bytes, however fast it moved before. A peer
// that trickles a byte now and then, just inside the timeout, keeps no call
// alive for ever.
//
// The floor is kStallFloorPerSecond bytes for each second of the timeout (at
// least one byte): 16 bytes/s, 128 bit/s, is below the slowest modem ever in
// use (300 bit/s carries 30 bytes/s); at the default 30 s it is 480 bytes,
// less than one minimal TCP segment (536 bytes), so a link that gets even one
// segment through in a timeout's time is slow, not stalled.
#pragma once

#include <chrono>
#include <cstdint>

namespace molvane::internet {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kStallFloorPerSecond = 16;

// The bytes a transfer must move in one timeout's window.
inline std::uint64_t StallFloor(std::chrono::milliseconds timeout)
{
    const auto ms = static_cast<std::uint64_t>(timeout.count() > 0 ? timeout.count() : 0);
    const std::uint64_t floor = ms * kStallFloorPerSecond / 1000;
    return floor > 0 ? floor : 1;
}

// A transfer's window: when it began and how many bytes had moved by then.
// The window starts afresh whenever the floor has been met in it, so the
// check costs a subtraction and a comparison per round.
class StallWatch {
public:
    // A new window from `now` (the transfer starts, or waits on its reader
    // rather than on the network, and goes on).
    void Restart(Clock::time_point now, std::uint64_t moved)
    {
        m_start = now;
        m_moved = moved;
    }

    // The transfer waits on its reader from `now`: that time is no part of
    // the window, which goes on from where it was at Resume.
    void Hold(Clock::time_point now) { m_held = now; }
    void Resume(Clock::time_point now)
    {
        if (m_held == Clock::time_point{}) return;
        m_start += now - m_held;
        m_held = {};
    }

    // Whether the transfer, `moved` bytes in so far, has stalled by `now`.
    bool Stalled(Clock::time_point now, std::uint64_t moved, std::chrono::milliseconds timeout)
    {
        if (moved - m_moved >= StallFloor(timeout)) {
            Restart(now, moved);
            return false;
        }
        return now - m_start >= timeout;
    }

    // What is left of the window at `now`, so that a wait ends no later
    // than the stall would.
    std::chrono::milliseconds Left(Clock::time_point now, std::chrono::milliseconds timeout) const
    {
        return timeout - std::chrono::duration_cast<std::chrono::milliseconds>(now - m_start);
    }

private:
    Clock::time_point m_start{};
    Clock::time_point m_held{};
    std::uint64_t m_moved = 0;
};

}  // namespace molvane::internet
