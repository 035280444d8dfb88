// Memory a burst of pairs took, given back once most of them have ended.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace postwick::net {

class HeapTrim {
  public:
    // Bursts smaller than this are not worth a trim. Each loop accepts into its own
    // thread's heap, where a few blocks that outlive a burst of a hundred hold its pages.
    static constexpr std::size_t burst = 64;
    // An ended pair's endpoints may still be closing, and are freed after.
    static constexpr std::chrono::seconds delay{1};

    explicit HeapTrim(asio::io_context& io) : timer_(io) {}

    // After a pair has ended with `remaining` still alive: once they fall to a quarter of
    // the most since the last trim, a trim follows shortly on the thread of `io`, so that
    // a burst that ends costs a few. Any thread, one at a time (under the caller's lock).
    void pairEnded(std::size_t remaining);

  private:
    std::size_t peak_ = 0;
    std::atomic<bool> pending_{false};
    asio::steady_timer timer_;  // on `io`'s thread alone
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace postwick::net
