// The three kinds of sample the event loops update. Each is one relaxed atomic (or a few):
// a loop never waits for another, nor for a scrape, and a scrape sees each value whole.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace postwick::metrics {

class Counter {
  public:
    void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> value_{0};
};

class Gauge {
  public:
    void add(std::int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    void sub(std::int64_t n = 1) { value_.fetch_sub(n, std::memory_order_relaxed); }
    void set(std::int64_t n) { value_.store(n, std::memory_order_relaxed); }
    std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::int64_t> value_{0};
};

// Seconds, in fixed buckets. The sum is kept in microseconds, so that it stays an integer.
class Histogram {
  public:
    static constexpr std::array<double, 10> bounds = {0.1, 0.5, 1, 5, 10, 30, 60, 300, 1800, 3600};

    void observe(double seconds);
    // Observations at or under bounds[i], not counting those of the buckets below.
    std::uint64_t bucket(std::size_t i) const {
        return buckets_[i].load(std::memory_order_relaxed);
    }
    std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
    double sum() const {
        return static_cast<double>(sumMicros_.load(std::memory_order_relaxed)) / 1e6;
    }

  private:
    std::array<std::atomic<std::uint64_t>, bounds.size()> buckets_{};
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> sumMicros_{0};
};

}  // namespace postwick::metrics
