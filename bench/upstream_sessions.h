// The upstream's two conversations: a POP3 server over in-memory mailboxes and an SMTP
// server that takes every message and throws it away. Both accept any credentials.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "mailboxes.h"

namespace postwick::bench {

asio::awaitable<void> servePop3(asio::ip::tcp::socket socket, const Mailboxes& mailboxes);
asio::awaitable<void> serveSmtp(asio::ip::tcp::socket socket);

}  // namespace postwick::bench
