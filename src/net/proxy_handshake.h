// Waits for the PROXY header of a connection from a load balancer, and takes it off the
// connection, so that what follows is the client's own.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace postwick::net {

class ProxyHandshake : public std::enable_shared_from_this<ProxyHandshake> {
  public:
    // The connection, and the client it is for (the balancer itself for its own
    // connections, such as health checks).
    using Done = std::function<void(asio::ip::tcp::socket, asio::ip::tcp::endpoint client)>;
    // No header, a broken one, or none within the bound; `why` is for the log. The
    // connection is closed.
    using Failed = std::function<void(const asio::ip::tcp::endpoint& balancer, std::string why)>;

    static void start(asio::ip::tcp::socket socket, std::chrono::milliseconds bound, Done done,
                      Failed failed);

    ProxyHandshake(asio::ip::tcp::socket socket, Done done, Failed failed);

  private:
    void awaitBytes();
    void look();
    void fail(std::string why);

    asio::ip::tcp::socket socket_;
    asio::ip::tcp::endpoint balancer_;
    asio::steady_timer timer_;
    Done done_;
    Failed failed_;
    bool finished_ = false;
};

}  // namespace postwick::net
