#include "platform/socket_read.h"

#include <sys/socket.h>

#include <cerrno>

namespace postwick::platform {

// Two reads in one recvmmsg(), the second of one byte: after the first has taken what
// was there, it gives nothing (would block), the end (no bytes), or a byte that came in
// between. An error of the second is kept by the kernel for the next read.
ReadLook readAndLook(asio::ip::tcp::socket& socket, char* into, std::size_t size) {
    ReadLook look;
    const std::size_t first = size - 1;
    iovec parts[2] = {{into, first}, {into + first, 1}};
    mmsghdr reads[2]{};
    reads[0].msg_hdr.msg_iov = &parts[0];
    reads[0].msg_hdr.msg_iovlen = 1;
    reads[1].msg_hdr.msg_iov = &parts[1];
    reads[1].msg_hdr.msg_iovlen = 1;
    int done;
    do {
        done = ::recvmmsg(socket.native_handle(), reads, 2, MSG_DONTWAIT, nullptr);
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
    } else if (done == 1) {
        look.drained = true;
    } else if (reads[1].msg_len == 0) {
        look.ended = true;
    } else {
        // A byte that came between the two: right after the first's.
        if (look.bytes < first) into[look.bytes] = into[first];
        ++look.bytes;
    }
    return look;
}

}  // namespace postwick::platform
