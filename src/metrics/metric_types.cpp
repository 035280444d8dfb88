#include "metric_types.h"

namespace postwick::metrics {

void Histogram::observe(double seconds) {
    if (seconds < 0) seconds = 0;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        if (seconds <= bounds[i]) {
            buckets_[i].fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    sumMicros_.fetch_add(static_cast<std::uint64_t>(seconds * 1e6), std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace postwick::metrics
