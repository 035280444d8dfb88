#include "platform/name_lookup.h"

// getaddrinfo() is the same call on both systems; only its header differs.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <asio/error.hpp>
#include <cerrno>
#include <cstring>

namespace postwick::platform {
namespace {

std::error_code lookupError(int code) {
    switch (code) {
        case EAI_AGAIN:
            return asio::error::host_not_found_try_again;
        case EAI_FAIL:
            return asio::error::no_recovery;
        case EAI_MEMORY:
            return asio::error::no_memory;
        case EAI_SERVICE:
            return asio::error::service_not_found;
#ifdef EAI_SYSTEM
        case EAI_SYSTEM:
            return {errno, std::generic_category()};
#endif
        default:  // EAI_NONAME, EAI_NODATA, EAI_ADDRFAMILY and the like
            return asio::error::host_not_found;
    }
}

}  // namespace

std::error_code lookUpHost(const std::string& host, std::uint16_t port,
                           std::vector<asio::ip::tcp::endpoint>& found) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int code = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (code != 0) return lookupError(code);
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        asio::ip::tcp::endpoint address;
        if (entry->ai_addrlen > address.capacity()) continue;
        std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
        address.resize(entry->ai_addrlen);
        found.push_back(address);
    }
    ::freeaddrinfo(list);
    if (found.empty()) return asio::error::host_not_found;
    return {};
}

}  // namespace postwick::platform
