// Whether several event loops can wait on one listening socket, each through a descriptor
// of its own, so that each accepts its own clients. Where a socket cannot be waited on
// from several loops (a completion port owns it), one loop accepts for all of them.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>

namespace postwick::platform {

bool loopsShareListeners();

// The listening socket `listening` for `loop` to wait on too: one accept queue and one
// bound port behind both. nullopt when it cannot be had.
std::optional<asio::ip::tcp::acceptor> shareListener(asio::ip::tcp::acceptor& listening,
                                                     asio::io_context& loop);

// Closes `listening`, and no client is taken any more through any share of it, at once,
// while the shares are still open on their loops; the loops waiting on them are woken
// (their accepts fail). Its own pending accepts end with operation_aborted.
void stopAccepting(asio::ip::tcp::acceptor& listening);

}  // namespace postwick::platform
