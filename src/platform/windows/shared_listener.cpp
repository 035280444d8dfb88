#include "platform/shared_listener.h"

namespace postwick::platform {

// A completion port owns a socket it was given, so one loop accepts for all of them,
// straight into a socket of the loop that will own the pair.
bool loopsShareListeners() {
    return false;
}

std::optional<asio::ip::tcp::acceptor> shareListener(asio::ip::tcp::acceptor&, asio::io_context&) {
    return std::nullopt;
}

void stopAccepting(asio::ip::tcp::acceptor& listening) {
    std::error_code ignored;
    listening.close(ignored);
}

}  // namespace postwick::platform
