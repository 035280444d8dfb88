// The listening sockets of one protocol, and the accept loop behind them.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace postwick::net {

struct ListenFailure {
    std::string address;  // as the user would write it; "all addresses" for the default
    std::error_code error;
};

class Listener {
  public:
    using AcceptHandler = std::function<void(asio::ip::tcp::socket)>;
    // The loop that is to own the next connection: it is accepted straight into a socket
    // of that loop, since a socket cannot move between loops everywhere (Windows' completion
    // ports refuse). Called on `io`'s thread.
    using LoopChooser = std::function<asio::io_context&()>;

    // onAccept runs on `io`'s thread, whichever loop the socket is of. Without a chooser,
    // every connection is `io`'s.
    Listener(asio::io_context& io, AcceptHandler onAccept, LoopChooser chooseLoop = {});
    ~Listener();

    // Listens on port on each address, or on all local addresses (IPv6 and IPv4 where the
    // kernel offers both) when none is given. With port 0 the kernel picks one, and every
    // address gets the same. Returns what failed; listening() is true only if nothing did.
    std::vector<ListenFailure> listen(const std::vector<asio::ip::address>& addresses,
                                      std::uint16_t port);

    bool listening() const { return listening_; }
    // Stops accepting; the ports are let go.
    void close();
    // The port actually bound, 0 while not listening.
    std::uint16_t port() const { return port_; }

  private:
    struct Acceptor;
    std::error_code open(const asio::ip::address& address, std::uint16_t port, bool dualStack);
    void acceptNext(Acceptor& acceptor);

    asio::io_context& io_;
    AcceptHandler onAccept_;
    LoopChooser chooseLoop_;
    std::vector<std::unique_ptr<Acceptor>> acceptors_;
    bool listening_ = false;
    std::uint16_t port_ = 0;
};

}  // namespace postwick::net
