#include "loopback_redirect.h"

#include <asio/write.hpp>
#include <chrono>
#include <stdexcept>

#include "platform/console_input.h"

namespace postwick::oauth {

LoopbackRedirect::LoopbackRedirect() {
    std::error_code error;
    const asio::ip::tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
    listener_.open(where.protocol(), error);
    if (!error) listener_.bind(where, error);
    if (!error) listener_.listen(4, error);
    if (error) throw std::runtime_error("no loopback port: " + error.message());
    port_ = listener_.local_endpoint().port();
}

std::string LoopbackRedirect::redirectUri() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/callback";
}

std::optional<std::string> LoopbackRedirect::takeRequest(const std::string& page) {
    std::error_code error;
    asio::ip::tcp::socket connection(io_);
    listener_.accept(connection, error);
    if (error) return std::nullopt;
    std::string head;
    char buffer[4096];
    // A browser that connects and sends nothing must not hold consent up for long.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
        const auto ready = platform::waitForSocketOrInput(
            static_cast<std::uintptr_t>(connection.native_handle()), false,
            std::chrono::seconds(5));
        if (!ready.socket) break;
        const auto got = connection.read_some(asio::buffer(buffer), error);
        if (error || got == 0) break;
        head.append(buffer, got);
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    asio::write(connection, asio::buffer(answer), error);
    connection.close(error);
    if (!head.starts_with("GET ")) return std::nullopt;
    const auto end = head.find(' ', 4);
    if (end == std::string::npos) return std::nullopt;
    return head.substr(4, end - 4);
}

}  // namespace postwick::oauth
