// The redirect rule on its own: from an answer (its status and Location) to
// the hop a GET takes next, or the failure that ends the chain. It only
// reads URLs: nothing is sent, and the request that asks keeps its state.
#pragma once

#include <string>

#include "internet/http_peer.h"
#include "platform/kernel.h"

namespace molvane::internet {

// A chain follows at most this many redirects.
constexpr int kMaxRedirects = 10;

struct RedirectStep {
    bool follow = false;  // neither: the answer stands as the send's result
    DWORD error = 0;      // the chain ends in this failure
    Hop next;
};

// The answer to `answered`, with `location` the value of its Location header
// (empty when it has none), after `redirects` redirects of the chain.
// Credentials go only to `origin` (reached securely when `originSecure`),
// whichever hop of the chain reaches it.
RedirectStep NextHop(long status, const std::string& location, const Hop& answered, int redirects,
                     const Peer& origin, bool originSecure);

}  // namespace molvane::internet
