#include "platform/peer_end.h"

#include <poll.h>
#include <sys/socket.h>

namespace postwick::platform {

PeerEnd lookAtPeer(asio::ip::tcp::socket& socket) {
    PeerEnd seen;
    pollfd look{socket.native_handle(), POLLRDHUP, 0};
    if (::poll(&look, 1, 0) != 1) return seen;
    if (look.revents & (POLLERR | POLLHUP)) {
        int code = 0;
        socklen_t length = sizeof code;
        ::getsockopt(look.fd, SOL_SOCKET, SO_ERROR, &code, &length);
        seen.failure = code ? std::error_code(code, std::system_category())
                            : std::error_code(asio::error::connection_reset);
        return seen;
    }
    seen.ending = (look.revents & POLLRDHUP) != 0;
    return seen;
}

}  // namespace postwick::platform
