#include "listener.h"

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>

#include "platform/port_owner.h"
#include "platform/shared_listener.h"

namespace postwick::net {

// What the accepts of one listen() share, on every loop: the accept pending on a further
// loop may end after close(), or after the listener has gone.
struct Listener::Shared {
    explicit Shared(AcceptHandler handler) : onAccept(std::move(handler)) {}
    AcceptHandler onAccept;
    std::atomic<bool> closed{false};
};

struct Listener::Acceptor {
    Acceptor(asio::ip::tcp::acceptor socket, std::shared_ptr<Shared> shared)
        : socket(std::move(socket)),
          pause(this->socket.get_executor()),
          shared(std::move(shared)) {}
    asio::ip::tcp::acceptor socket;
    asio::steady_timer pause;  // after running out of descriptors
    std::shared_ptr<Shared> shared;
    // The same listening socket, waited on by the further loops.
    std::vector<std::shared_ptr<Acceptor>> onFurtherLoops;
};

namespace {

bool shortOfDescriptors(const std::error_code& error) {
    const int code = error.value();
    return error.category() == asio::error::get_system_category() &&
           (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM);
}

}  // namespace

Listener::Listener(asio::io_context& io, AcceptHandler onAccept, LoopChooser chooseLoop,
                   Loops loops)
    : io_(io),
      onAccept_(std::move(onAccept)),
      chooseLoop_(std::move(chooseLoop)),
      loops_(std::move(loops)) {
    if (loops_.size() < 2 || !platform::loopsShareListeners()) loops_.clear();
}

Listener::~Listener() {
    close();
}

void Listener::close() {
    if (shared_) shared_->closed = true;
    for (auto& acceptor : acceptors_) {
        if (acceptor->onFurtherLoops.empty()) continue;
        // No loop takes a client from here on; each closes its own descriptor.
        platform::stopAccepting(acceptor->socket);
        for (auto& further : acceptor->onFurtherLoops)
            asio::post(further->socket.get_executor(), [further] {
                std::error_code ignored;
                further->socket.close(ignored);
                further->pause.cancel();
            });
    }
    // The accept handlers see operation_aborted and touch nothing of ours.
    for (auto& acceptor : acceptors_) {
        std::error_code ignored;
        acceptor->socket.close(ignored);
        acceptor->pause.cancel();
    }
    acceptors_.clear();
    listening_ = false;
}

std::vector<ListenFailure> Listener::listen(const std::vector<asio::ip::address>& addresses,
                                            std::uint16_t port) {
    std::vector<ListenFailure> failures;
    close();
    shared_ = std::make_shared<Shared>(onAccept_);
    port_ = 0;

    if (addresses.empty()) {
        auto error = open(asio::ip::address_v6::any(), port, true);
        if (error == asio::error::address_family_not_supported)
            error = open(asio::ip::address_v4::any(), port, false);
        if (error) failures.push_back({"all addresses", error});
    } else {
        for (const auto& address : addresses) {
            if (auto error = open(address, port_ ? port_ : port, false))
                failures.push_back({address.to_string(), error});
        }
    }
    listening_ = failures.empty() && !acceptors_.empty();
    if (!listening_) {
        close();
        port_ = 0;
        return failures;
    }
    for (auto& acceptor : acceptors_) {
        if (loops_.empty()) {
            acceptNext(*acceptor);
            continue;
        }
        shareWithLoops(*acceptor);
        acceptOnOwnLoop(acceptor);
    }
    return failures;
}

std::error_code Listener::open(const asio::ip::address& address, std::uint16_t port,
                               bool dualStack) {
    asio::ip::tcp::acceptor socket(io_);
    const asio::ip::tcp::endpoint where(address, port);
    std::error_code error;
    socket.open(where.protocol(), error);
    if (error) return error;
    if (address.is_v6()) {
        std::error_code ignored;
        socket.set_option(asio::ip::v6_only(!dualStack), ignored);
    }
    error = platform::keepPortToItself(socket.native_handle());
    if (!error) socket.bind(where, error);
    if (!error) socket.listen(asio::socket_base::max_listen_connections, error);
    if (error) return error;
    port_ = socket.local_endpoint().port();
    acceptors_.push_back(std::make_shared<Acceptor>(std::move(socket), shared_));
    return {};
}

void Listener::shareWithLoops(Acceptor& acceptor) {
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        auto shared = platform::shareListener(acceptor.socket, *loops_[i]);
        // Short of descriptors: the loops that have one take every client.
        if (!shared) break;
        auto further = std::make_shared<Acceptor>(std::move(*shared), shared_);
        acceptor.onFurtherLoops.push_back(further);
        asio::post(*loops_[i], [further] { acceptOnOwnLoop(further); });
    }
}

void Listener::acceptOnOwnLoop(const std::shared_ptr<Acceptor>& acceptor) {
    acceptor->socket.async_accept(
        [acceptor](const std::error_code& error, asio::ip::tcp::socket socket) {
            if (error == asio::error::operation_aborted || acceptor->shared->closed) return;
            if (!error) {
                acceptor->shared->onAccept(std::move(socket));
                acceptOnOwnLoop(acceptor);
                return;
            }
            if (error == asio::error::invalid_argument) return;  // no longer listening
            if (shortOfDescriptors(error)) {
                // The pending connection stays queued; retrying at once would only spin.
                acceptor->pause.expires_after(std::chrono::milliseconds(100));
                acceptor->pause.async_wait([acceptor](const std::error_code& waitError) {
                    if (!waitError && !acceptor->shared->closed) acceptOnOwnLoop(acceptor);
                });
                return;
            }
            acceptOnOwnLoop(acceptor);  // the client gave up before we took it, and the like
        });
}

void Listener::acceptNext(Acceptor& acceptor) {
    auto& loop = chooseLoop_ ? chooseLoop_() : io_;
    acceptor.socket.async_accept(
        loop, [this, &acceptor](const std::error_code& error, asio::ip::tcp::socket socket) {
            if (error == asio::error::operation_aborted) return;  // closed: `this` may be gone
            if (!error) {
                onAccept_(std::move(socket));
                acceptNext(acceptor);
                return;
            }
            if (shortOfDescriptors(error)) {
                // The pending connection stays queued; retrying at once would only spin.
                acceptor.pause.expires_after(std::chrono::milliseconds(100));
                acceptor.pause.async_wait([this, &acceptor](const std::error_code& waitError) {
                    if (!waitError) acceptNext(acceptor);
                });
                return;
            }
            acceptNext(acceptor);  // the client gave up before we took it, and the like
        });
}

}  // namespace postwick::net
