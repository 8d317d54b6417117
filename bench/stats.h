// Medians, ranges and the table's rows.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "measure.h"

namespace molvane_bench {

struct Stats {
    double median = 0, min = 0, max = 0;
};

inline Stats Summarise(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    Stats s;
    s.min = v.front();
    s.max = v.back();
    const std::size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return s;
}

inline std::vector<double> Walls(const std::vector<Sample>& v)
{
    std::vector<double> out;
    for (const auto& s : v) out.push_back(s.wall);
    return out;
}

inline std::vector<double> Cpus(const std::vector<Sample>& v)
{
    std::vector<double> out;
    for (const auto& s : v) out.push_back(s.cpu);
    return out;
}

inline std::string Fixed(double v, int digits)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*f", digits, v);
    return buf;
}

// "median (min-max) unit"
inline std::string Cell(const Stats& s, int digits, const std::string& unit)
{
    return Fixed(s.median, digits) + " (" + Fixed(s.min, digits) + "–" + Fixed(s.max, digits) + ") " +
           unit;
}

// How CPU time is shown beside a figure's wall time: per GiB moved for the
// bulk figures, per call for the figures of many small calls.
struct CpuUnit {
    double perSample = 0;  // GiB (or calls) per sample; 0: no CPU column
    std::string unit;      // "s/GiB" or "ms/call"
    double factor = 1;     // seconds to the unit's measure
    int digits = 2;
};

inline CpuUnit PerGiB(double gib) { return {gib, "s/GiB", 1.0, 2}; }
// Samples already taken per call, in ms (figure 4).
inline CpuUnit PerCallMs() { return {1.0, "ms/call", 1.0, 3}; }

struct Row {
    std::string figure, ours, curl, ratio, target, verdict;
    std::string cpuOurs = "—", cpuCurl = "—", cpuRatio = "—", cpuVerdict = "—";
};

inline std::string Verdict(bool met) { return met ? "met" : "**not met**"; }

// The CPU columns of a row from both sides' samples.
inline void AddCpu(Row& row, const std::vector<Sample>& ours, const std::vector<Sample>& curl,
                   const CpuUnit& unit)
{
    if (unit.perSample <= 0) return;
    const double a = Summarise(Cpus(ours)).median * unit.factor / unit.perSample;
    const double b = Summarise(Cpus(curl)).median * unit.factor / unit.perSample;
    row.cpuOurs = Fixed(a, unit.digits) + " " + unit.unit;
    row.cpuCurl = Fixed(b, unit.digits) + " " + unit.unit;
    if (b > 0) {
        row.cpuRatio = Fixed(a / b, 2);
        row.cpuVerdict = Verdict(a <= b);
    }
}

}  // namespace molvane_bench
