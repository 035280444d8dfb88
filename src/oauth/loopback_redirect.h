// The loopback address that a browser is sent back to once the user has consented
// (RFC 8252): a listener on 127.0.0.1, a port the kernel picks, one request at a time.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace postwick::oauth {

class LoopbackRedirect {
  public:
    // Throws std::runtime_error when no port can be had.
    LoopbackRedirect();
    LoopbackRedirect(const LoopbackRedirect&) = delete;
    LoopbackRedirect& operator=(const LoopbackRedirect&) = delete;

    std::string redirectUri() const;
    // Readable: a browser is there.
    std::uintptr_t socket() { return static_cast<std::uintptr_t>(listener_.native_handle()); }

    // Takes one connection, reads its request line and answers it with `page`; the
    // request target ("/callback?code=..."), or nullopt for a request that is not one.
    std::optional<std::string> takeRequest(const std::string& page);

  private:
    asio::io_context io_;
    asio::ip::tcp::acceptor listener_{io_};
    unsigned port_ = 0;
};

}  // namespace postwick::oauth
