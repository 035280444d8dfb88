// The TLS state of an endpoint, shared by its plain and its TLS code.
#pragma once

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <string>

#include "endpoint.h"

namespace postwick::net {

// TLS over the endpoint's socket. Reads go through OpenSSL into a buffer of the
// endpoint's own (records are decrypted as they come, so one buffer cannot serve them
// all); writes take the whole queue at a time.
struct Endpoint::Tls {
    Tls(asio::ip::tcp::socket& socket, asio::ssl::context& context) : stream(socket, context) {}

    asio::ssl::stream<asio::ip::tcp::socket&> stream;
    std::array<char, 16 * 1024> buffer{};  // one record
    std::string inflight;                  // being written now
    bool ready = false;                    // the handshake is done
    bool readArmed = false;
    bool writing = false;
};

}  // namespace postwick::net
