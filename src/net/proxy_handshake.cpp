#include "proxy_handshake.h"

#include <array>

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
    // The socket does not block (see the constructor), so a peek with nothing there
    // says would_block.
    std::error_code error;
    const auto n = socket_.receive(asio::buffer(bytes), asio::socket_base::message_peek, error);
    if (error == asio::error::would_block || error == asio::error::interrupted) {
        awaitBytes();
        return;
    }
    if (error == asio::error::eof || (!error && n == 0)) {
        fail("closed before its PROXY header");
        return;
    }
    if (error) {
        fail(error.message());
        return;
    }
    const auto header = parseProxyHeader({bytes.data(), n});
    if (header.status == ProxyHeader::Status::invalid) {
        fail("no valid PROXY header");
        return;
    }
    if (header.status == ProxyHeader::Status::incomplete) {
        if (n == bytes.size()) {
            fail("no valid PROXY header");
            return;
        }
        awaitBytes();  // the rest of it is on its way
        return;
    }
    // Exactly the header: it is there already, so one read takes it.
    if (socket_.receive(asio::buffer(bytes.data(), header.size), 0, error) != header.size ||
        error) {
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
