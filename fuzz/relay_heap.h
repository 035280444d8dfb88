// Counts the heap bytes that a relay holds, to see that they stay bounded however much
// either side sends. Allocations are counted while a Scope(true) is the innermost scope on
// the fuzzing thread; a free is subtracted whenever it gives back a counted block, wherever
// it happens. Needs the sanitizer allocator (ASan), which calls the hooks.
#pragma once

#include <cstddef>

namespace postwick::fuzz {

class RelayHeap {
  public:
    // Once, before the first run.
    static void install();

    class Scope {
      public:
        explicit Scope(bool counting);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        bool outer_;
    };

    // Bytes of the counted blocks that are still allocated.
    static std::size_t live();
    // Forgets every counted block, between runs.
    static void reset();
};

}  // namespace postwick::fuzz
