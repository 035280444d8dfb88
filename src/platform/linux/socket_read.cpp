#include "platform/socket_read.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace postwick::platform {

// Two reads in one recvmmsg(): the second, after the first has taken what was there,
// gives nothing (would block), the end (no bytes), or bytes that came in between. An
// error of the second is kept by the kernel for the next read.
ReadLook readAndLook(asio::ip::tcp::socket& socket, char* into, std::size_t size,
                     std::size_t lookAhead) {
    ReadLook look;
    iovec parts[2] = {{into, size}, {into + size, lookAhead}};
    mmsghdr reads[2]{};
    reads[0].msg_hdr.msg_iov = &parts[0];
    reads[0].msg_hdr.msg_iovlen = 1;
    reads[1].msg_hdr.msg_iov = &parts[1];
    reads[1].msg_hdr.msg_iovlen = 1;
    const unsigned count = lookAhead > 0 ? 2 : 1;
    int done;
    do {
        done = ::recvmmsg(socket.native_handle(), reads, count, MSG_DONTWAIT, nullptr);
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            look.wouldBlock = true;
        } else {
            look.error = std::error_code(errno, std::system_category());
        }
        return look;
    }
    look.bytes = reads[0].msg_len;
    if (look.bytes == 0) {
        look.ended = true;
        return look;
    }
    if (count == 1) return look;
    if (done == 1) {
        look.drained = true;
        return look;
    }
    if (reads[1].msg_len == 0) {
        look.ended = true;
        return look;
    }
    // Bytes that came between the two: after the first's, wherever those ended.
    if (look.bytes < size) std::memmove(into + look.bytes, into + size, reads[1].msg_len);
    look.bytes += reads[1].msg_len;
    return look;
}

}  // namespace postwick::platform
