// Bytes from one socket to another through a kernel pipe, never through user space.
// Where the platform cannot, hasZeroCopy() says so and callers copy instead.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <system_error>

namespace postwick::platform {

bool hasZeroCopy();

struct KernelPipe {
    int readEnd = -1;
    int writeEnd = -1;
};

// A non-blocking pipe asked to hold `capacity` bytes (it may hold fewer); nullopt when
// none can be made.
std::optional<KernelPipe> openPipe(std::size_t capacity);
void closePipe(KernelPipe pipe);

// What one move did. No bytes, no error and no wait is the end of the input.
struct Moved {
    std::size_t bytes = 0;
    bool wouldBlock = false;  // nothing to move now; wait for readiness
    std::error_code error;
};

// At most `most` bytes, without blocking.
Moved moveIntoPipe(asio::ip::tcp::socket& from, const KernelPipe& to, std::size_t most);
Moved moveOutOfPipe(const KernelPipe& from, asio::ip::tcp::socket& to, std::size_t most);

// What is in the pipe, read into `into` (at most `size` bytes): the bytes read.
std::size_t readPipe(const KernelPipe& from, char* into, std::size_t size);

}  // namespace postwick::platform
