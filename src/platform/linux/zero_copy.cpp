#include "platform/zero_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace postwick::platform {
namespace {

Moved movedBy(ssize_t n) {
    Moved moved;
    if (n >= 0) {
        moved.bytes = static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EINTR) {
        moved.wouldBlock = true;
    } else {
        moved.error = std::error_code(errno, std::system_category());
    }
    return moved;
}

}  // namespace

bool hasZeroCopy() {
    return true;
}

std::optional<KernelPipe> openPipe(std::size_t capacity) {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
    // Larger than the default 64 KiB, fewer system calls a transfer; refused beyond the
    // user's share of pipe memory, where the default stays.
    ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(capacity));
    return KernelPipe{ends[0], ends[1]};
}

void closePipe(KernelPipe pipe) {
    if (pipe.readEnd >= 0) ::close(pipe.readEnd);
    if (pipe.writeEnd >= 0) ::close(pipe.writeEnd);
}

Moved moveIntoPipe(asio::ip::tcp::socket& from, const KernelPipe& to, std::size_t most) {
    return movedBy(::splice(from.native_handle(), nullptr, to.writeEnd, nullptr, most,
                            SPLICE_F_NONBLOCK | SPLICE_F_MOVE));
}

Moved moveOutOfPipe(const KernelPipe& from, asio::ip::tcp::socket& to, std::size_t most) {
    return movedBy(::splice(from.readEnd, nullptr, to.native_handle(), nullptr, most,
                            SPLICE_F_NONBLOCK | SPLICE_F_MOVE));
}

std::size_t readPipe(const KernelPipe& from, char* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const auto n = ::read(from.readEnd, into + got, size - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace postwick::platform
