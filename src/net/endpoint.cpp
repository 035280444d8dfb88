#include "endpoint.h"

#include <array>
#include <asio/connect.hpp>
#include <asio/post.hpp>

#include "endpoint_splice.h"
#include "endpoint_tls.h"
#include "host_lookup.h"
#include "platform/peer_end.h"
#include "platform/socket_read.h"
#include "socket_readiness.h"

namespace postwick::net {
namespace {

void tune(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace

// One read's worth. All endpoints run on the one core thread and hand their block on
// before the next read, so one buffer serves them all; being one, it can be large, and
// large reads halve the system calls of a bulk transfer. On the heap and made on first
// use: a thread_local array would be zeroed, and so made resident, in every thread the
// process starts (name lookups, the dial).
std::array<char, Endpoint::maxRead>& Endpoint::scratch() {
    thread_local std::unique_ptr<std::array<char, maxRead>> buffer(new std::array<char, maxRead>);
    return *buffer;
}

Endpoint::Endpoint(asio::ip::tcp::socket socket, EndpointEvents& owner)
    : socket_(std::move(socket)), owner_(&owner), connected_(socket_.is_open()) {
    tune(socket_);
}

Endpoint::Endpoint(const asio::any_io_executor& executor, EndpointEvents& owner)
    : socket_(executor), owner_(&owner) {}

Endpoint::~Endpoint() {
    if (lookup_) lookup_->cancel();
    std::error_code ignored;
    socket_.close(ignored);
}

std::optional<asio::ip::tcp::endpoint> Endpoint::remote() const {
    std::error_code error;
    auto peer = socket_.remote_endpoint(error);
    if (error) return std::nullopt;
    return peer;
}

void Endpoint::connect(const std::string& host, std::uint16_t port,
                       std::chrono::milliseconds timeout, ConnectHandler handler) {
    struct Attempt {
        ConnectHandler handler;
        std::string_view stage = "resolve";
        bool finished = false;
    };
    auto attempt = std::make_shared<Attempt>(Attempt{std::move(handler)});
    auto self = shared_from_this();
    timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor(), timeout);

    // Whichever comes first, the outcome or the bound, decides; the other is ignored.
    auto finish = [this, attempt](std::error_code error) {
        if (attempt->finished || released_) return;
        attempt->finished = true;
        // The bound is over either way; a connected endpoint keeps no timer while idle.
        timer_.reset();
        if (!error) {
            connected_ = true;
            tune(socket_);
        }
        attempt->handler(error, error ? attempt->stage : std::string_view{});
    };

    timer_->async_wait([this, self, attempt, finish](const std::error_code& error) {
        if (error || attempt->finished) return;
        // A lookup cannot be cut short; its late result is ignored.
        if (lookup_) lookup_->cancel();
        std::error_code ignored;
        socket_.close(ignored);
        finish(asio::error::timed_out);
    });

    auto connectTo = [this, self, attempt, finish](const auto& endpoints) {
        attempt->stage = "connect";
        asio::async_connect(
            socket_, endpoints,
            [self, finish](const std::error_code& error, const auto&) { finish(error); });
    };

    // An address needs no lookup, and is not queued behind slow lookups of names.
    std::error_code notAnAddress;
    const auto address = asio::ip::make_address(host, notAnAddress);
    if (!notAnAddress) {
        connectTo(std::array{asio::ip::tcp::endpoint(address, port)});
        return;
    }
    lookup_ =
        HostLookup::start(socket_.get_executor(), host, port,
                          [connectTo, finish](std::error_code error, ResolvedAddresses found) {
                              if (error) {
                                  finish(error);
                              } else {
                                  connectTo(found);
                              }
                          });
}

std::size_t Endpoint::queued() const {
    return queue_.size() - queueHead_ + (tls_ ? tls_->outputPending() : 0);
}

bool Endpoint::secured() const {
    return tls_ && tls_->ready;
}

std::size_t Endpoint::readLimitFor(const Endpoint& destination) {
    const auto queued = destination.queued();
    if (queued == 0) return maxRead;  // the kernel takes it straight away, as a rule
    return queued >= highWater ? minRead : highWater - queued;
}

void Endpoint::setReading(bool on) {
    reading_ = on;
    if (on) {
        armRead();
    } else {
        armWatch();
    }
}

void Endpoint::armWatch() {
    if (watchArmed_ || watchEvery_.count() == 0 || !connected_ || released_ || failed_ ||
        peerClosed_)
        return;
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
    watchArmed_ = true;
    timer_->expires_after(watchEvery_);
    timer_->async_wait([self = shared_from_this()](const std::error_code& error) {
        self->watchArmed_ = false;
        if (!error) self->lookWhileHeld();
    });
}

// Held, the socket is not waited on, so neither its reset nor its end would be seen
// until the other side moves again: perhaps never.
void Endpoint::lookWhileHeld() {
    if ((reading_ && !spliceBlocked()) || released_ || failed_ || peerClosed_ || !socket_.is_open())
        return;
    const auto peer = platform::lookAtPeer(socket_);
    if (peer.failure) {
        fail(peer.failure);
        return;
    }
    if (peer.ending && !peerEndingSeen_) {
        peerEndingSeen_ = true;
        owner_->endpointPeerEnding(*this);
        if (released_ || (reading_ && !spliceBlocked())) return;
    }
    armWatch();
}

void Endpoint::armRead() {
    if (tls_) {
        armTlsRead();
        return;
    }
    if (readArmed_ || !connected_ || peerClosed_ || failed_) return;
    readArmed_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->onReadable({}); });
}

void Endpoint::awaitReadable() {
    if (tls_ || readArmed_ || !connected_ || peerClosed_ || failed_) {
        armRead();
        return;
    }
    readArmed_ = true;
    awaitReadiness(
        socket_, Readiness::read,
        [self = shared_from_this()](const std::error_code& error) { self->onReadable(error); });
}

void Endpoint::onReadable(const std::error_code& error) {
    readArmed_ = false;
    if (error == asio::error::operation_aborted || !socket_.is_open()) return;
    if (!reading_ && !released_) return;  // paused: the bytes wait in the kernel
    if (splice_ && !error && !released_) {
        if (splice_->bulk) {
            spliceReadable();
        } else {
            copyReadable();
        }
        return;
    }

    auto& buffer = scratch();
    std::error_code readError = error;
    platform::ReadLook look;
    if (!readError) {
        if (peerEndRead_) {
            readError = asio::error::eof;
        } else {
            look = platform::readAndLook(socket_, buffer.data(), readLimit_);
            readError = look.error;
            if (look.wouldBlock) readError = asio::error::would_block;
            if (look.ended && look.bytes == 0) readError = asio::error::eof;
        }
    }
    if (readError == asio::error::would_block || readError == asio::error::try_again) {
        awaitReadable();
        return;
    }

    if (released_) {
        // Shut down and draining: what the peer still sends is not wanted any more, but
        // reading it until its end avoids a reset that could cost the peer our last reply.
        if (readError || look.ended) {
            closeNow();
        } else if (look.drained) {
            awaitReadable();
        } else {
            armRead();
        }
        return;
    }
    if (readError == asio::error::eof) {
        peerClosed_ = true;
        owner_->endpointClosed(*this);
        return;
    }
    if (readError) {
        fail(readError);
        return;
    }
    peerEndRead_ = look.ended;
    owner_->endpointData(*this, std::string_view(buffer.data(), look.bytes));
    if (!reading_ || released_) return;
    if (look.drained) {
        awaitReadable();
    } else {
        armRead();
    }
}

bool Endpoint::send(std::string_view bytes) {
    if (!connected_ || failed_ || released_ || (tls_ && !tls_->ready)) return false;
    if (bytes.empty()) return true;
    if (tls_) {
        if (queue_.size() == queueHead_ && tls_->outputPending() < highWater) {
            if (!encryptTls(bytes)) return false;
        } else {
            queue_.append(bytes);
        }
        if (aboveHighWater()) wasAboveHighWater_ = true;
        return writeTls();
    }
    if (queued() == 0) {
        // Most writes go straight out; only the rest is copied.
        std::error_code error;
        const auto n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
        if (error && error != asio::error::would_block && error != asio::error::try_again) {
            // Reported from the event loop, never from inside the caller's handler.
            failed_ = true;
            asio::post(socket_.get_executor(),
                       [self = shared_from_this(), error] { self->fail(error); });
            return false;
        }
        if (!error) written_ += n;
        bytes.remove_prefix(error ? 0 : n);
        if (bytes.empty()) return true;
        queue_.clear();
        queueHead_ = 0;
    }
    queue_.append(bytes);
    if (aboveHighWater()) wasAboveHighWater_ = true;
    armWrite();
    return true;
}

void Endpoint::armWrite() {
    if (writeArmed_ || queued() == 0) return;
    writeArmed_ = true;
    socket_.async_wait(
        asio::ip::tcp::socket::wait_write,
        [self = shared_from_this()](const std::error_code& error) { self->onWritable(error); });
}

void Endpoint::onWritable(const std::error_code& error) {
    writeArmed_ = false;
    if (error == asio::error::operation_aborted || !socket_.is_open()) return;
    if (error) {
        fail(error);
        return;
    }
    writeQueued();
}

void Endpoint::writeQueued() {
    if (tls_) {
        if (!writeTls()) return;
    } else {
        std::error_code error;
        const auto n =
            socket_.write_some(asio::buffer(queue_.data() + queueHead_, queued()), error);
        if (error && error != asio::error::would_block && error != asio::error::try_again) {
            fail(error);
            return;
        }
        if (!error) {
            queueHead_ += n;
            written_ += n;
        }
        if (queued() == 0) {
            queue_.clear();
            queueHead_ = 0;
            if (splice_) queueWritten();
        } else if (queueHead_ > queue_.size() / 2) {
            queue_.erase(0, queueHead_);
            queueHead_ = 0;
        }
    }

    if (released_) {
        if (queued() == 0) {
            finishRelease();
        } else {
            armWrite();
        }
        return;
    }
    if (shutdownSendPending_ && queued() == 0) shutdownSend();
    armWrite();
    if (wasAboveHighWater_ && queued() <= lowWater) {
        wasAboveHighWater_ = false;
        owner_->endpointDrained(*this);
    }
}

void Endpoint::fail(std::error_code error) {
    failed_ = true;
    if (released_) {
        closeNow();
        return;
    }
    if (failureReported_) return;
    failureReported_ = true;
    if (tls_ && !tls_->ready && tls_->handshakeDone) {
        // A reset in the middle of the handshake is a failed handshake, and said as one.
        auto done = std::move(tls_->handshakeDone);
        done(error, "handshake failed: " + error.message());
        return;
    }
    owner_->endpointFailed(*this, error);
}

void Endpoint::release(std::chrono::milliseconds linger) {
    if (released_) return;
    released_ = true;
    owner_ = nullptr;
    reading_ = false;
    if (lookup_) lookup_->cancel();
    // A handshake's handler holds its owner, which holds this endpoint: kept, neither
    // would ever go.
    if (tls_) tls_->handshakeDone = nullptr;
    if (!connected_ || failed_ || (tls_ && !tls_->ready)) {
        closeNow();
        return;
    }
    // One bound for the whole goodbye: delivering the queue, then the peer's close.
    timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor(), linger);
    timer_->async_wait([self = shared_from_this()](const std::error_code& error) {
        if (!error) self->closeNow();
    });
    if (queued() == 0) finishRelease();
}

void Endpoint::shutdownSend() {
    // Over TLS nothing is sent: under TLS 1.2 a close_notify makes the server drop what it
    // has still to send, the answer to QUIT too. The pair waits for the server to end.
    if (released_ || !connected_ || failed_ || tls_) return;
    if (queued() > 0) {
        shutdownSendPending_ = true;
        return;
    }
    shutdownSendPending_ = false;
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void Endpoint::finishRelease() {
    if (tls_ && !peerClosed_ && !(SSL_get_shutdown(tls_->ssl) & SSL_SENT_SHUTDOWN)) {
        // Over TLS our end is told with a close_notify first. A server that gets only the
        // connection's end may take it for a cut and wait on (one was seen to, for ever).
        SSL_shutdown(tls_->ssl);
        if (!flushTls() || tls_->outputPending() > 0) return;  // called again once written
    }
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    if (peerClosed_) {
        closeNow();
        return;
    }
    armRead();
}

void Endpoint::closeNow() {
    std::error_code ignored;
    if (timer_) timer_->cancel();
    socket_.close(ignored);
    queue_.clear();
    queueHead_ = 0;
    if (tls_) {
        tls_->output.clear();
        tls_->outputHead = 0;
    }
}

}  // namespace postwick::net
