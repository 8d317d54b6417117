// The receiving thread's hand-over on its own: a thread that fills pieces the
// way the pump does, a reader that takes them, and the stop and the poll
// wake-up between them. Run under ThreadSanitizer with the receive label.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "internet/receive_ring.h"

using molvane::internet::ReceiveRing;

namespace {

constexpr std::size_t kPiece = 4096;

// The bytes 0, 1, 2 ... as a counted stream, so that order and loss show.
void AppendStream(std::vector<char>& to, std::size_t& next, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i, ++next) to.push_back(static_cast<char>(next * 7 % 251));
}

void ExpectStream(const std::vector<char>& got, std::size_t total)
{
    ASSERT_EQ(got.size(), total);
    for (std::size_t i = 0; i < total; ++i)
        ASSERT_EQ(got[i], static_cast<char>(i * 7 % 251)) << "at byte " << i;
}

// Fills as OnBody does: a full piece is offered, and held back (paused)
// while the ring has no room; then resumes as RunPump does.
void Fill(ReceiveRing& ring, std::size_t total, std::size_t chunk)
{
    std::size_t next = 0;
    bool full = false;
    while (next < total) {
        if (!ring.Resume(full)) break;
        full = false;
        std::vector<char>& filling = ring.filling();
        AppendStream(filling, next, std::min(chunk, total - next));
        if (filling.size() >= kPiece) {
            ring.Offer();
            full = !ring.filling().empty();
        } else {
            ring.BeforePoll();
        }
    }
    ring.Finish();
}

TEST(ReceiveRing, EveryByteReachesTheReaderInOrder)
{
    // Chunks that end a piece exactly, run past it, or come one byte at a time.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{1000}, kPiece, kPiece + 3}) {
        SCOPED_TRACE(chunk);
        ReceiveRing ring;
        ring.Reset();
        ring.Reserve(kPiece + chunk);
        const std::size_t total = 40 * kPiece + 17;
        std::thread filler([&] { Fill(ring, total, chunk); });
        std::vector<char> got, piece;
        while (ring.Take(piece, [] {})) got.insert(got.end(), piece.begin(), piece.end());
        filler.join();
        // What the ring had no room for at the end comes after.
        ring.DrainInto(got);
        ExpectStream(got, total);
        EXPECT_FALSE(ring.Take(piece, [] {}));
    }
}

TEST(ReceiveRing, StopEndsAThreadThatWaitsForRoomAndKeepsItsBytes)
{
    ReceiveRing ring;
    ring.Reset();
    std::atomic<bool> resumed{true};
    std::atomic<bool> filled{false};
    std::thread filler([&] {
        std::size_t next = 0;
        // Two pieces fill the ring, a third waits in `filling`.
        for (int i = 0; i < 3; ++i) {
            AppendStream(ring.filling(), next, kPiece);
            ring.Offer();
        }
        filled = true;
        resumed = ring.Resume(true);
        ring.Finish();
    });
    // No piece is taken: the stop finds the thread waiting for room (or
    // about to).
    while (!filled) std::this_thread::yield();
    ring.Stop();
    filler.join();
    EXPECT_FALSE(resumed);
    std::vector<char> got;
    ring.DrainInto(got);
    ExpectStream(got, 3 * kPiece);
}

TEST(ReceiveRing, AWaitingReaderWakesAPollingThreadAndGetsWhatItHolds)
{
    ReceiveRing ring;
    ring.Reset();
    std::mutex lock;
    std::condition_variable woken;
    bool wake = false;
    std::atomic<bool> polling{false};
    std::thread filler([&] {
        std::size_t next = 0;
        AppendStream(ring.filling(), next, 10);  // less than a piece
        ring.BeforePoll();                       // no reader waits yet
        polling = true;
        {
            // The network's poll, until the reader cuts it short.
            std::unique_lock<std::mutex> guard(lock);
            woken.wait(guard, [&] { return wake; });
        }
        ASSERT_TRUE(ring.Resume(false));
        ring.BeforePoll();  // the reader waits now: it gets the ten bytes
        ring.Finish();
    });
    while (!polling) std::this_thread::yield();
    std::vector<char> piece;
    ASSERT_TRUE(ring.Take(piece, [&] {
        std::lock_guard<std::mutex> guard(lock);
        wake = true;
        woken.notify_one();
    }));
    ExpectStream(piece, 10);
    EXPECT_FALSE(ring.Take(piece, [] {}));
    filler.join();
}

}  // namespace
