#include "loopback_redirect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace postwick::oauth {

LoopbackRedirect::LoopbackRedirect() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error(std::string("no socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(listener_);
        throw std::runtime_error(std::string("no loopback port: ") + std::strerror(error));
    }
    port_ = ntohs(address.sin_port);
}

LoopbackRedirect::~LoopbackRedirect() {
    if (listener_ >= 0) ::close(listener_);
}

std::string LoopbackRedirect::redirectUri() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/callback";
}

std::optional<std::string> LoopbackRedirect::takeRequest(const std::string& page) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return std::nullopt;
    std::string head;
    char buffer[4096];
    // A browser that connects and sends nothing must not hold consent up for long.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
        pollfd ready{connection, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0) break;
        const auto got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    [[maybe_unused]] const auto sent =
        ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(connection);
    if (!head.starts_with("GET ")) return std::nullopt;
    const auto end = head.find(' ', 4);
    if (end == std::string::npos) return std::nullopt;
    return head.substr(4, end - 4);
}

}  // namespace postwick::oauth
