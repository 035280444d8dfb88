// Percentiles of a set of durations, as the load tool reports them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace postwick::bench {

struct LatencySummary {
    std::size_t count = 0;
    double p50 = 0;  // microseconds
    double p99 = 0;
    double max = 0;
};

// Nearest-rank percentiles; sorts its argument.
inline LatencySummary summarize(std::vector<std::int64_t>& nanoseconds) {
    LatencySummary summary;
    summary.count = nanoseconds.size();
    if (nanoseconds.empty()) return summary;
    std::sort(nanoseconds.begin(), nanoseconds.end());
    const auto rank = [&](double fraction) {
        const double rankNumber = std::ceil(fraction * static_cast<double>(nanoseconds.size()));
        auto index = rankNumber < 1 ? std::size_t{0} : static_cast<std::size_t>(rankNumber) - 1;
        if (index >= nanoseconds.size()) index = nanoseconds.size() - 1;
        return static_cast<double>(nanoseconds[index]) / 1000.0;
    };
    summary.p50 = rank(0.50);
    summary.p99 = rank(0.99);
    summary.max = static_cast<double>(nanoseconds.back()) / 1000.0;
    return summary;
}

}  // namespace postwick::bench
