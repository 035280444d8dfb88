// Memory a burst of pairs took, given back once most of them have ended.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>

namespace postwick::net {

class HeapTrim {
  public:
    // Bursts smaller than this are not worth a trim.
    static constexpr std::size_t burst = 256;
    // An ended pair's endpoints may still be closing, and are freed after.
    static constexpr std::chrono::seconds delay{1};

    explicit HeapTrim(asio::io_context& io) : timer_(io) {}

    // On the thread of `io`, after a pair has ended with `remaining` still alive: once
    // they fall to a quarter of the most since the last trim, a trim follows shortly, so
    // that a burst that ends costs a few.
    void pairEnded(std::size_t remaining);

  private:
    std::size_t peak_ = 0;
    bool pending_ = false;
    asio::steady_timer timer_;
};

}  // namespace postwick::net
