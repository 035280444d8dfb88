#include "socket_readiness.h"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <memory>

#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#define POSTWICK_STANDING_REGISTRATION 1
#endif

namespace postwick::net {

#if defined(POSTWICK_STANDING_REGISTRATION)
namespace {

using Socket = asio::ip::tcp::socket;

// What the reactor keeps of a socket: protected in Asio's socket, reached through a class
// of its own.
struct SocketInside : Socket {
    static auto& of(Socket& socket) { return (socket.*&SocketInside::impl_).get_implementation(); }
};

// The reactor asks an operation, when it is started and when the socket's events come,
// whether it is done. A wait is done at every event, never at its start: started, it
// joins the socket's queue as it stands, without a change of the registration.
class ReadinessOp final : public asio::detail::reactor_op {
  public:
    explicit ReadinessOp(ReadinessHandler handler)
        : reactor_op(asio::error_code(), &ReadinessOp::perform, &ReadinessOp::complete),
          handler_(std::move(handler)) {}

    static thread_local const ReadinessOp* starting;

  private:
    static status perform(reactor_op* op) { return op == starting ? not_done : done; }

    // With no owner the reactor is going away: the handler is dropped uncalled.
    static void complete(void* owner, asio::detail::operation* base, const asio::error_code&,
                         std::size_t) {
        std::unique_ptr<ReadinessOp> op(static_cast<ReadinessOp*>(base));
        if (!owner) return;
        auto handler = std::move(op->handler_);
        const std::error_code error = op->ec_;
        op.reset();
        handler(error);
    }

    ReadinessHandler handler_;
};

thread_local const ReadinessOp* ReadinessOp::starting = nullptr;

// Not kept between calls: a context made after another has gone may have its address.
asio::detail::reactor& reactorOf(Socket& socket) {
    return asio::use_service<asio::detail::reactor>(
        asio::query(socket.get_executor(), asio::execution::context));
}

}  // namespace

void awaitReadiness(Socket& socket, Readiness readiness, ReadinessHandler handler) {
    auto& inside = SocketInside::of(socket);
    auto* op = new ReadinessOp(std::move(handler));
    ReadinessOp::starting = op;
    reactorOf(socket).start_op(readiness == Readiness::read ? asio::detail::reactor::read_op
                                                            : asio::detail::reactor::write_op,
                               inside.socket_, inside.reactor_data_, op, false, true);
    ReadinessOp::starting = nullptr;
}

#else

void awaitReadiness(asio::ip::tcp::socket& socket, Readiness readiness, ReadinessHandler handler) {
    socket.async_wait(readiness == Readiness::read ? asio::ip::tcp::socket::wait_read
                                                   : asio::ip::tcp::socket::wait_write,
                      std::move(handler));
}

#endif

}  // namespace postwick::net
