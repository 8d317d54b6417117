// The receiving thread's hand-over to the reader (see receive_ring.h).
#include "internet/receive_ring.h"

namespace molvane::internet {

// Takes no lock, so no thread may be using the ring. Clearing leaves each piece its capacity, so
// the storage serves the next run.
void ReceiveRing::Reset()
{
    m_filling.clear();
    for (auto& piece : m_ring) piece.clear();
    m_first = 0;
    m_count = 0;
    m_readerWaits = m_threadWaits = m_polling = false;
    m_done = false;
    m_stop = false;
}

void ReceiveRing::Reserve(std::size_t size)
{
    m_filling.reserve(size);
    for (auto& piece : m_ring) piece.reserve(size);
}

// The free slot follows the pieces waiting: with m_first 1 and m_count 1 it is slot 0. False also
// means that nothing was handed over, and then the bytes stay in m_filling.
bool ReceiveRing::HandOver()
{
    if (m_filling.empty() || m_count == kPieces) return false;
    std::vector<char>& slot = m_ring[(m_first + m_count) % kPieces];
    slot.swap(m_filling);
    m_filling.clear();  // the reader's drained buffer, filled next
    ++m_count;
    return m_readerWaits;
}

void ReceiveRing::Offer()
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        wake = HandOver();
    }
    if (wake) m_bytes.notify_one();
}

bool ReceiveRing::Resume(bool full)
{
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_polling = false;
        if (full) {
            m_threadWaits = true;
            // Stop ends this wait too, otherwise a thread facing a full ring would sleep on after
            // the reader gave up.
            m_room.wait(lock, [this] { return m_stop || m_count < kPieces; });
            m_threadWaits = false;
            if (!m_stop) wake = HandOver();
        }
        if (m_stop) return false;
    }
    if (wake) m_bytes.notify_one();
    return true;
}

void ReceiveRing::BeforePoll()
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Bytes are handed over here only to a waiting reader; otherwise they stay and m_polling
        // tells Take to wake the poll.
        if (m_readerWaits) wake = HandOver();
        m_polling = !m_filling.empty();
    }
    if (wake) m_bytes.notify_one();
}

void ReceiveRing::Finish()
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // What the ring has no room for, DrainInto hands to the reader.
        if (!m_stop) HandOver();
        m_polling = false;
        m_done = true;
        // Uses the flag, not HandOver's result: the reader must learn of the end even when no
        // piece was added.
        wake = m_readerWaits;
    }
    if (wake) m_bytes.notify_one();
}

bool ReceiveRing::Take(std::vector<char>& buffer, const std::function<void()>& wakePoll)
{
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_count == 0 && !m_done) {
            // Called with the lock held, so wakePoll must not call back into the ring.
            m_readerWaits = true;
            // The thread waits for the network with bytes in hand: it hands
            // them over once woken.
            if (m_polling) wakePoll();
            m_bytes.wait(lock, [this] { return m_count > 0 || m_done; });
            m_readerWaits = false;
        }
        // Pieces left after the end are still taken first; false comes once the ring is empty.
        if (m_count == 0) return false;
        // The slot must get an empty buffer, since it becomes the thread's next m_filling; what
        // the caller left in it is dropped.
        buffer.clear();
        buffer.swap(m_ring[m_first]);
        m_first = (m_first + 1) % kPieces;
        --m_count;
        wake = m_threadWaits;
    }
    if (wake) m_room.notify_one();
    return true;
}

void ReceiveRing::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Set under the lock, so the thread cannot miss it between testing its condition and
        // falling asleep.
        m_stop = true;
    }
    m_room.notify_one();
}

void ReceiveRing::DrainInto(std::vector<char>& out)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (; m_count > 0; --m_count, m_first = (m_first + 1) % kPieces) {
        std::vector<char>& piece = m_ring[m_first];
        out.insert(out.end(), piece.begin(), piece.end());
        piece.clear();
    }
    // m_filling holds the newest bytes, so it goes after the ring's pieces.
    out.insert(out.end(), m_filling.begin(), m_filling.end());
    m_filling.clear();
}

}  // namespace molvane::internet
