// The PROXY protocol header (versions 1 and 2) that a TCP load balancer puts in front of
// a connection to say whose it really is.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

namespace postwick::net {

struct ProxyHeader {
    enum class Status {
        incomplete,  // a header may follow; wait for more bytes
        invalid,     // not a header, or a broken one
        complete,
    };
    Status status = Status::incomplete;
    std::size_t size = 0;  // bytes of the header, once complete
    // The client the balancer speaks for; none when the header says the connection is the
    // balancer's own (a health check: v2 LOCAL, v1 UNKNOWN) or names no IP address.
    std::optional<asio::ip::tcp::endpoint> source;
};

// The longest header worth waiting for: a v1 line, or a v2 header with its addresses and
// a little room for TLVs.
constexpr std::size_t maxProxyHeader = 536;

// Reads the header at the start of `bytes`, which hold what has arrived so far.
ProxyHeader parseProxyHeader(std::string_view bytes);

}  // namespace postwick::net
