// A look at a connection that is not being read: whether its peer has ended or reset it.
#pragma once

#include <asio/ip/tcp.hpp>
#include <system_error>

namespace postwick::platform {

struct PeerEnd {
    std::error_code failure;  // reset or failed: the connection is gone
    bool ending = false;      // the peer sent its end; unread bytes may still be before it
};

// Does not block and reads nothing.
PeerEnd lookAtPeer(asio::ip::tcp::socket& socket);

}  // namespace postwick::platform
