#include "platform/shared_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace postwick::platform {

// A duplicate descriptor shares the socket; it is not a second one bound to the port (as
// with SO_REUSEPORT), so no other process of the same user can join the port and take a
// share of the clients unseen, and a port in use is still refused at the bind.
bool loopsShareListeners() {
    return true;
}

std::optional<asio::ip::tcp::acceptor> shareListener(asio::ip::tcp::acceptor& listening,
                                                     asio::io_context& loop) {
    std::error_code error;
    const auto where = listening.local_endpoint(error);
    if (error) return std::nullopt;
    const int handle = ::fcntl(listening.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (handle < 0) return std::nullopt;
    asio::ip::tcp::acceptor shared(loop);
    shared.assign(where.protocol(), handle, error);
    if (error) {
        ::close(handle);
        return std::nullopt;
    }
    return shared;
}

void stopAccepting(asio::ip::tcp::acceptor& listening) {
    if (!listening.is_open()) return;
    // A listening socket shut for reading leaves the listening state: what waits in its
    // queue is reset, and every loop's wait on it returns.
    ::shutdown(listening.native_handle(), SHUT_RD);
    // Closed the plain way, the reactor would leave the socket registered (it takes the
    // kernel to drop it with the descriptor, which the shares still hold open).
    std::error_code error;
    const int handle = listening.release(error);
    if (!error) ::close(handle);
}

}  // namespace postwick::platform
