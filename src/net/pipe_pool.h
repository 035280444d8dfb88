// Pipes for zero-copy relaying, kept for reuse: a pair holds one only while bytes are on
// their way through it, so idle pairs hold none.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/zero_copy.h"

namespace postwick::net {

using Pipe = platform::KernelPipe;

class PipePool {
  public:
    // The bytes a pipe is asked to hold: what a pair may hold for a slow peer anyway.
    static constexpr std::size_t capacity = 256 * 1024;
    static constexpr std::size_t kept = 64;

    // A pipe of this thread's pool, or a new one; nullopt when none can be made.
    static std::optional<Pipe> take();
    // An empty pipe back to the pool (closed when the pool is full).
    static void give(Pipe pipe);
    // A pipe that may still hold bytes: closed.
    static void discard(Pipe pipe);
};

}  // namespace postwick::net
