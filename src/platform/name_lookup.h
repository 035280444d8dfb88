// The system's own name lookup (hosts file, DNS, whatever it is configured with).
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace postwick::platform {

// Blocks. The addresses in the system's order; the error in the codes that Asio's own
// resolver gives, so that reasons read the same.
std::error_code lookUpHost(const std::string& host, std::uint16_t port,
                           std::vector<asio::ip::tcp::endpoint>& found);

}  // namespace postwick::platform
