// A read that also tells what follows the bytes it took, in the same system call: whether
// the socket had no more, and whether its end came right after them. With that a caller
// may wait on a registration that only reports what changes (edge-triggered), without a
// second read to find the socket empty.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <system_error>

namespace postwick::platform {

struct ReadLook {
    std::size_t bytes = 0;
    bool wouldBlock = false;  // no bytes, no end: nothing to read now
    bool drained = false;     // after the bytes, nothing more was there
    bool ended = false;       // after the bytes (or with none), the peer's end
    std::error_code error;    // instead of bytes
};

// At most `size` bytes (two or more) into `into`.
ReadLook readAndLook(asio::ip::tcp::socket& socket, char* into, std::size_t size);

}  // namespace postwick::platform
