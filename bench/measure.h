// One timed run of one side: the wall clock and this process's CPU time.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <functional>

namespace molvane_bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// One timed run of one side: wall-clock seconds and the CPU seconds (user +
// system) that side spent.
struct Sample {
    double wall = 0;
    double cpu = 0;
};

inline Sample Scaled(Sample s, double factor) { return {s.wall * factor, s.cpu * factor}; }

inline double CpuSeconds(const rusage& r)
{
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(r.ru_utime) + secs(r.ru_stime);
}

// This process, every thread of it: the component's threads are ours too.
inline double OwnCpu()
{
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return CpuSeconds(r);
}

inline Sample Time(const std::function<void()>& fn)
{
    const double c0 = OwnCpu();
    const auto t0 = Clock::now();
    fn();
    const auto t1 = Clock::now();
    return {Seconds(t0, t1), OwnCpu() - c0};
}

}  // namespace molvane_bench
