#include "proxy_handshake.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "proxy_header.h"

namespace postwick::net {

void ProxyHandshake::start(asio::ip::tcp::socket socket, std::chrono::milliseconds bound, Done done,
                           Failed failed) {
    auto handshake =
        std::make_shared<ProxyHandshake>(std::move(socket), std::move(done), std::move(failed));
    handshake->timer_.expires_after(bound);
    handshake->timer_.async_wait(
        [weak = handshake->weak_from_this()](const std::error_code& error) {
            if (auto self = weak.lock(); self && !error) self->fail("no PROXY header in time");
        });
    handshake->awaitBytes();
}

ProxyHandshake::ProxyHandshake(asio::ip::tcp::socket socket, Done done, Failed failed)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      done_(std::move(done)),
      failed_(std::move(failed)) {
    std::error_code ignored;
    balancer_ = socket_.remote_endpoint(ignored);
    socket_.non_blocking(true, ignored);
}

void ProxyHandshake::awaitBytes() {
    socket_.async_wait(asio::ip::tcp::socket::wait_read,
                       [self = shared_from_this()](const std::error_code& error) {
                           if (self->finished_) return;
                           if (error) {
                               self->fail(error.message());
                               return;
                           }
                           self->look();
                       });
}

// Only looked at until it is whole: what follows the header stays in the kernel for the
// pair, which may have to read it through TLS.
void ProxyHandshake::look() {
    std::array<char, maxProxyHeader> bytes;
    const auto n =
        ::recv(socket_.native_handle(), bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        awaitBytes();
        return;
    }
    if (n <= 0) {
        fail(n == 0 ? "closed before its PROXY header" : std::strerror(errno));
        return;
    }
    const auto header = parseProxyHeader({bytes.data(), static_cast<std::size_t>(n)});
    if (header.status == ProxyHeader::Status::invalid) {
        fail("no valid PROXY header");
        return;
    }
    if (header.status == ProxyHeader::Status::incomplete) {
        if (static_cast<std::size_t>(n) == bytes.size()) {
            fail("no valid PROXY header");
            return;
        }
        awaitBytes();  // the rest of it is on its way
        return;
    }
    // Exactly the header: it is there already, so one read takes it.
    if (::recv(socket_.native_handle(), bytes.data(), header.size, MSG_DONTWAIT) !=
        static_cast<ssize_t>(header.size)) {
        fail("the PROXY header could not be read");
        return;
    }
    finished_ = true;
    timer_.cancel();
    auto done = std::move(done_);
    done(std::move(socket_), header.source ? *header.source : balancer_);
}

void ProxyHandshake::fail(std::string why) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    std::error_code ignored;
    socket_.close(ignored);
    auto failed = std::move(failed_);
    if (failed) failed(balancer_, std::move(why));
}

}  // namespace postwick::net
