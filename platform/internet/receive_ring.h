// The hand-over between a request's receiving thread and its reader. The
// thread fills `filling`, which is handed over whole by swapping it into the
// ring; the reader swaps its drained buffer for the oldest piece there, and
// the thread fills that buffer next, so no byte is copied between them and
// no piece is allocated again. Each side wakes the other only when it says
// it waits. The ring, its counts and the flags are shared, under the lock;
// `filling` is the thread's until it has been joined.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace molvane::internet {

class ReceiveRing {
public:
    static constexpr std::size_t kPieces = 2;

    // Empties every piece and clears the flags, for a thread about to start.
    void Reset();
    // Room for `size` bytes in every piece; may throw std::bad_alloc.
    void Reserve(std::size_t size);

    // The thread's side.
    std::vector<char>& filling() { return m_filling; }
    // Hands `filling` over when the ring has room, waking a reader that waits.
    void Offer();
    // Before the thread drives the transfer again: when it held back for want
    // of room (`full`), waits for a piece to be taken and hands over. False
    // once the reader has said stop.
    bool Resume(bool full);
    // Nothing more to take from the network just now: a reader that waits
    // gets what has come; one that does not yet will wake the thread's poll
    // first (see Take).
    void BeforePoll();
    // The thread's end: what fits is handed over (unless it was stopped),
    // and a waiting reader learns there is no more.
    void Finish();

    // The reader's side. Swaps `buffer` for the oldest piece handed over,
    // waiting for one; `wakePoll` cuts short a thread's wait for the network
    // while it holds bytes not handed over. False once the thread has ended
    // and handed over all it could.
    bool Take(std::vector<char>& buffer, const std::function<void()>& wakePoll);
    // Tells the thread to end; it still has to be woken from its poll.
    void Stop();
    // Once the thread has been joined: what it gathered and nobody took, in
    // order, after what `out` holds.
    void DrainInto(std::vector<char>& out);

private:
    // With the lock held: hands `filling` over when the ring has room, and
    // says whether the reader waits for it.
    bool HandOver();

    std::mutex m_lock;
    std::condition_variable m_room;   // room in the ring, or stop
    std::condition_variable m_bytes;  // a piece in the ring, or the end
    std::vector<char> m_filling;
    std::vector<char> m_ring[kPieces];
    std::size_t m_first = 0;  // the oldest piece handed over
    std::size_t m_count = 0;  // pieces handed over, not yet taken
    bool m_readerWaits = false;
    bool m_threadWaits = false;
    bool m_polling = false;  // waiting for the network with bytes not handed over
    bool m_done = false;
    bool m_stop = false;
};

}  // namespace molvane::internet
