// Blocking loopback peers with time bounds, and a core thread to run the code under
// test, for tests that speak to real sockets.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace postwick::testing {

using namespace std::chrono_literals;

// Runs an io_context on its own thread; run() executes a function there and waits for it.
class CoreThread {
  public:
    CoreThread() : work_(asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
    ~CoreThread() {
        work_.reset();
        io.stop();
        thread_.join();
    }

    // The promise is shared with the posted function: a waiter woken by set_value may
    // return and go before the function has finished on the core thread.
    template <class F>
    auto run(F f) -> decltype(f()) {
        using Result = decltype(f());
        auto promise = std::make_shared<std::promise<Result>>();
        auto result = promise->get_future();
        asio::post(io, [promise, f = std::move(f)]() mutable {
            try {
                if constexpr (std::is_void_v<Result>) {
                    f();
                    promise->set_value();
                } else {
                    promise->set_value(f());
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        return result.get();
    }

    asio::io_context io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// One blocking TCP socket; every wait is bounded so a fault fails the test, never hangs it.
class Peer {
  public:
    explicit Peer(int fd = -1) : fd_(fd) {}
    Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Peer& operator=(Peer&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
    }

    static Peer connectTo(std::uint16_t port, const char* address = "127.0.0.1") {
        sockaddr_storage storage{};
        socklen_t length = 0;
        int family = AF_INET;
        if (inet_pton(AF_INET6, address, &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr) ==
            1) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
            v6.sin6_family = family = AF_INET6;
            v6.sin6_port = htons(port);
            length = sizeof v6;
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
            v4.sin_family = AF_INET;
            v4.sin_port = htons(port);
            inet_pton(AF_INET, address, &v4.sin_addr);
            length = sizeof v4;
        }
        const int fd = ::socket(family, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
        }
        return Peer(fd);
    }

    // From a loopback source address of its own (127.0.0.2, say): another client machine.
    static Peer connectFrom(const char* source, std::uint16_t port) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error(std::string("cannot connect from ") + source);
        }
        return Peer(fd);
    }

    void send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads until `want` bytes have come, the peer closes, or the time is up.
    std::string read(std::size_t want, std::chrono::milliseconds bound = 5s) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (got.size() < want && !closed_) {
            if (!waitReadable(deadline)) break;
            char buffer[65536];
            const auto n = ::recv(fd_, buffer, std::min(sizeof buffer, want - got.size()), 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    // Reads until `text` has come (returned with it), the peer closes, or the time is up.
    std::string readUntil(std::string_view text, std::chrono::milliseconds bound = 5s) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (got.find(text) == std::string::npos && !closed_) {
            if (!waitReadable(deadline)) break;
            char c;
            const auto n = ::recv(fd_, &c, 1, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.push_back(c);
        }
        return got;
    }

    // Everything until the peer closes; nullopt if it has not closed within the bound.
    std::optional<std::string> readToEnd(std::chrono::milliseconds bound = 5s) {
        std::string got = read(SIZE_MAX, bound);
        if (!closed_) return std::nullopt;
        return got;
    }

    // True if nothing at all arrives within the bound (and the peer stays open).
    bool quietFor(std::chrono::milliseconds bound) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(bound.count())) == 0;
    }

    void shutdownSend() const { ::shutdown(fd_, SHUT_WR); }
    void setReceiveBuffer(int bytes) const {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    int fd() const { return fd_; }
    bool closed() const { return closed_; }

  private:
    bool waitReadable(std::chrono::steady_clock::time_point deadline) const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
    }

    int fd_;
    bool closed_ = false;
};

// A listening socket on a free loopback port, for a fake upstream server.
class Upstream {
  public:
    // backlog 0 and never accepting makes a server whose connections hang unanswered once
    // its queue is full.
    explicit Upstream(int backlog = 64) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, backlog) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot open a fake upstream");
        port_ = ntohs(address.sin_port);
    }
    ~Upstream() { ::close(fd_); }

    std::uint16_t port() const { return port_; }

    std::optional<Peer> accept(std::chrono::milliseconds bound = 5s) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return std::nullopt;
        return Peer(::accept(fd_, nullptr, nullptr));
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace postwick::testing
