#include "platform/peer_end.h"

#include <winsock2.h>

namespace postwick::platform {
namespace {

std::error_code socketError(SOCKET socket) {
    int code = 0;
    int length = sizeof code;
    ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length);
    return code ? std::error_code(code, asio::error::get_system_category())
                : std::error_code(asio::error::connection_reset);
}

}  // namespace

// No POLLRDHUP here: a peer's end shows as POLLHUP, or as readable with nothing to peek.
PeerEnd lookAtPeer(asio::ip::tcp::socket& socket) {
    PeerEnd seen;
    const SOCKET handle = socket.native_handle();
    WSAPOLLFD look{handle, POLLRDNORM, 0};
    if (::WSAPoll(&look, 1, 0) != 1) return seen;
    if (look.revents & POLLERR) {
        seen.failure = socketError(handle);
        return seen;
    }
    if (look.revents & (POLLHUP | POLLRDNORM)) {
        // A peek of one byte: 0 is the end, an error a reset; waiting bytes say nothing yet,
        // unless POLLHUP has said it already.
        char byte;
        const int n = ::recv(handle, &byte, 1, MSG_PEEK);
        if (n == SOCKET_ERROR) {
            const int code = ::WSAGetLastError();
            if (code == WSAEWOULDBLOCK) return seen;
            seen.failure = std::error_code(code, asio::error::get_system_category());
            return seen;
        }
        seen.ending = n == 0 || (look.revents & POLLHUP) != 0;
    }
    return seen;
}

}  // namespace postwick::platform
