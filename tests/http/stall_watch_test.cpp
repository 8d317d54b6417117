// The stall rule that HTTP and FTP transfers share, in both directions: a
// transfer stalls when a whole timeout's window moved fewer bytes than the
// floor, and time spent waiting on the reader is no part of any window.
#include <gtest/gtest.h>

#include "internet/stall_clock.h"

namespace {

using molvane::internet::Clock;
using molvane::internet::StallFloor;
using molvane::internet::StallWatch;
using std::chrono::milliseconds;

TEST(StallWatch, TheFloorIsSixteenBytesASecondOfTimeoutAndAtLeastOne)
{
    EXPECT_EQ(StallFloor(milliseconds(30000)), 480u);
    EXPECT_EQ(StallFloor(milliseconds(2500)), 40u);
    EXPECT_EQ(StallFloor(milliseconds(10)), 1u);
    EXPECT_EQ(StallFloor(milliseconds(0)), 1u);
}

// A transfer's bytes as (ms from start, bytes so far) and the time at which
// it is checked last: whether it has stalled there.
TEST(StallWatch, AWindowBelowTheFloorStallsWhateverCameBefore)
{
    struct Step {
        long long ms;
        std::uint64_t moved;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        long long checkMs;
        bool stalled;
    };
    const milliseconds timeout(1000);  // floor: 16 bytes
    const Case cases[] = {
        {"silence", {}, 1000, true},
        {"silence short of the timeout", {}, 999, false},
        {"a byte every 900 ms", {{900, 1}, {1800, 2}, {2700, 3}}, 2700, true},
        {"16 bytes every 900 ms", {{900, 16}, {1800, 32}, {2700, 48}}, 3600, false},
        {"megabytes, then a byte every 900 ms",
         {{100, 5000000}, {1000, 5000001}, {1900, 5000002}}, 1900, true},
        {"fifteen bytes, then one more just in time", {{500, 15}, {999, 16}}, 1998, false},
        {"fifteen bytes, then none", {{500, 15}}, 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Clock::time_point t0{};
        StallWatch watch;
        watch.Restart(t0, 0);
        bool stalled = false;
        for (const auto& s : c.steps) stalled = stalled || watch.Stalled(t0 + milliseconds(s.ms), s.moved, timeout);
        stalled = stalled || watch.Stalled(t0 + milliseconds(c.checkMs), c.steps.empty() ? 0 : c.steps.back().moved,
                                           timeout);
        EXPECT_EQ(stalled, c.stalled);
    }
}

TEST(StallWatch, TheReadersTimeNeitherCountsNorOpensANewWindow)
{
    const milliseconds timeout(1000);
    const Clock::time_point t0{};
    StallWatch watch;
    watch.Restart(t0, 0);
    // 600 ms of driving with 10 bytes, then the reader works for a minute.
    EXPECT_FALSE(watch.Stalled(t0 + milliseconds(600), 10, timeout));
    watch.Hold(t0 + milliseconds(600));
    watch.Resume(t0 + milliseconds(60600));
    EXPECT_FALSE(watch.Stalled(t0 + milliseconds(60999), 10, timeout));
    EXPECT_EQ(watch.Left(t0 + milliseconds(60700), timeout), milliseconds(300));
    // The window goes on where it was: 10 bytes are not 16.
    EXPECT_TRUE(watch.Stalled(t0 + milliseconds(61000), 15, timeout));
}

}  // namespace
