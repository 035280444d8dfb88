// What looks at a connection's bytes on their way through a pipe, before they are moved:
// how many of them may go on unread, and whether the zero copy ends after them.
#pragma once

#include <cstddef>
#include <string_view>

namespace postwick::net {

class SpliceGate {
  public:
    struct Verdict {
        std::size_t pass;  // of the bytes looked at, from the first
        bool last;         // blocks again after them
    };

    virtual ~SpliceGate() = default;

    // `peeked`: the next bytes, never empty, still the kernel's: a look, not a read. The
    // verdict is kept to: the bytes it passes go on, whatever comes later.
    virtual Verdict look(std::string_view peeked) = 0;
    // The bytes of the last verdict have gone on; from here the bytes come as blocks.
    virtual void passed() = 0;
};

}  // namespace postwick::net
