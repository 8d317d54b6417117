// The one stall rule of the client's transfers, HTTP and FTP alike: a
// transfer that has moved no byte for the whole receive timeout has stalled,
// however slowly it moved before.
#pragma once

#include <chrono>

namespace molvane::internet {

using Clock = std::chrono::steady_clock;

// Whether a transfer that last moved at `since` has stalled by `now`.
inline bool StalledSince(Clock::time_point since, Clock::time_point now,
                         std::chrono::milliseconds timeout)
{
    return now - since >= timeout;
}

// What is left of the timeout at `now`, so that a wait ends no later than
// the stall would.
inline std::chrono::milliseconds StallLeft(Clock::time_point since, Clock::time_point now,
                                           std::chrono::milliseconds timeout)
{
    return timeout - std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
}

}  // namespace molvane::internet
