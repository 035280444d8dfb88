// The upstream's two conversations: a POP3 server over in-memory mailboxes and an SMTP
// server that takes every message and throws it away. Both accept any credentials. With a
// TLS context, the conversation starts with the TLS handshake (implicit TLS).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "mailboxes.h"

namespace asio::ssl {
class context;
}

namespace postwick::bench {

asio::awaitable<void> servePop3(asio::ip::tcp::socket socket, const Mailboxes& mailboxes,
                                asio::ssl::context* tls = nullptr);
asio::awaitable<void> serveSmtp(asio::ip::tcp::socket socket, asio::ssl::context* tls = nullptr);

}  // namespace postwick::bench
