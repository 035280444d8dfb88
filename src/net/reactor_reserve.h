// Asio keeps the reactor's state of every socket it has registered for reuse and never
// frees it. Made one at a time, those states lie between the blocks of the pairs of a
// burst and hold each of its pages resident after the pairs have gone; made in batches
// ahead of need, they sit together and the rest can be given back.
#pragma once

#include <asio/io_context.hpp>
#include <cstddef>
#include <unordered_map>

namespace postwick::net {

class ReactorReserve {
  public:
    // States made at once, at least and at most.
    static constexpr std::size_t smallestBatch = 64;
    static constexpr std::size_t largestBatch = 512;
    // Descriptors a batch leaves free, at least, for the accepts and connections of the
    // other loops in the same moment: this many, or a sixteenth of the limit if more.
    static constexpr std::size_t leftFree = 64;

    // On the thread that admits pairs: one is to live on `loop`, or has ended there.
    // Returns the states made ahead for it.
    std::size_t pairStarts(asio::io_context& loop);
    void pairEnded(asio::io_context& loop);

  private:
    struct Loop {
        std::size_t pairs = 0;
        std::size_t states = 0;  // made ahead of need so far
    };
    std::unordered_map<asio::io_context*, Loop> loops_;
};

}  // namespace postwick::net
