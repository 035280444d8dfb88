// Waits for a socket to become readable or writable on the registration its reactor made
// when the socket was opened. Asio's async_wait changes that registration on every wait
// (one epoll_ctl each); this does not, which is right only when the caller has just met
// the end of what the socket had (a read or a write that would block, or a read that
// took less than it asked for) in the same handler: the registration is edge-triggered,
// so whatever comes after that wakes the wait. Anywhere else, a read or a write must find
// out first. Where the reactor is not epoll's, this is async_wait.
#pragma once

#include <asio/ip/tcp.hpp>
#include <functional>
#include <system_error>

namespace postwick::net {

enum class Readiness { read, write };

using ReadinessHandler = std::function<void(const std::error_code&)>;

// The handler runs on the socket's executor, with operation_aborted once it is closed.
void awaitReadiness(asio::ip::tcp::socket& socket, Readiness readiness, ReadinessHandler handler);

}  // namespace postwick::net
