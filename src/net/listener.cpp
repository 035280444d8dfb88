#include "listener.h"

#include <asio/ip/v6_only.hpp>
#include <cerrno>

#include "platform/port_owner.h"

namespace postwick::net {

struct Listener::Acceptor {
    explicit Acceptor(asio::io_context& io) : socket(io), pause(io) {}
    asio::ip::tcp::acceptor socket;
    asio::steady_timer pause;  // after running out of descriptors
};

Listener::Listener(asio::io_context& io, AcceptHandler onAccept, LoopChooser chooseLoop)
    : io_(io), onAccept_(std::move(onAccept)), chooseLoop_(std::move(chooseLoop)) {}

Listener::~Listener() = default;

void Listener::close() {
    // The accept handlers see operation_aborted and touch nothing of ours.
    acceptors_.clear();
    listening_ = false;
}

std::vector<ListenFailure> Listener::listen(const std::vector<asio::ip::address>& addresses,
                                            std::uint16_t port) {
    std::vector<ListenFailure> failures;
    acceptors_.clear();
    listening_ = false;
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
        acceptors_.clear();
        port_ = 0;
    }
    for (auto& acceptor : acceptors_) acceptNext(*acceptor);
    return failures;
}

std::error_code Listener::open(const asio::ip::address& address, std::uint16_t port,
                               bool dualStack) {
    auto acceptor = std::make_unique<Acceptor>(io_);
    auto& socket = acceptor->socket;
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
    acceptors_.push_back(std::move(acceptor));
    return {};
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
            const int code = error.value();
            if (error.category() == asio::error::get_system_category() &&
                (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM)) {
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
