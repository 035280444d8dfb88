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

    // Every loop there is, `io` first, where each may wait on the listening sockets itself.
    using Loops = std::vector<asio::io_context*>;

    // onAccept runs on `io`'s thread, whichever loop the socket is of. Without a chooser,
    // every connection is `io`'s. Given `loops` where the platform lets loops share a
    // listener, each of them accepts for itself instead, and onAccept runs on the thread
    // of the socket's loop, several at once.
    Listener(asio::io_context& io, AcceptHandler onAccept, LoopChooser chooseLoop = {},
             Loops loops = {});
    ~Listener();

    // Listens on port on each address, or on all local addresses (IPv6 and IPv4 where the
    // kernel offers both) when none is given. With port 0 the kernel picks one, and every
    // address gets the same. Returns what failed; listening() is true only if nothing did.
    std::vector<ListenFailure> listen(const std::vector<asio::ip::address>& addresses,
                                      std::uint16_t port);

    bool listening() const { return listening_; }
    // Stops accepting on every loop at once; the ports are let go (those the further loops
    // share as soon as each has closed its descriptor).
    void close();
    // The port actually bound, 0 while not listening.
    std::uint16_t port() const { return port_; }

  private:
    struct Acceptor;
    struct Shared;
    std::error_code open(const asio::ip::address& address, std::uint16_t port, bool dualStack);
    // One listening socket waited on by every loop: a descriptor of it on each further one.
    void shareWithLoops(Acceptor& acceptor);
    void acceptNext(Acceptor& acceptor);
    static void acceptOnOwnLoop(const std::shared_ptr<Acceptor>& acceptor);

    asio::io_context& io_;
    AcceptHandler onAccept_;
    // Shared with the accepts pending on the further loops, which may end after a close.
    std::shared_ptr<Shared> shared_;
    LoopChooser chooseLoop_;
    Loops loops_;
    std::vector<std::shared_ptr<Acceptor>> acceptors_;  // on `io`
    bool listening_ = false;
    std::uint16_t port_ = 0;
};

}  // namespace postwick::net
