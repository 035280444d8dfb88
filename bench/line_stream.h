// One TCP connection as the load tool and the upstream use it from coroutines: lines in,
// bytes out, and for bodies, raw reads into the same buffer. Errors end up as an empty
// result rather than an exception, so that a failed session costs no unwinding.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace postwick::bench {

class LineStream {
  public:
    LineStream(asio::ip::tcp::socket socket, std::size_t capacity);

    asio::ip::tcp::socket& socket() { return socket_; }
    const std::error_code& error() const { return error_; }

    // The next line without its CRLF (or LF). Valid until the next read; nullopt at the
    // end of the stream, on an error, or for a line longer than the buffer.
    asio::awaitable<std::optional<std::string_view>> readLine();

    // Bytes read and not taken yet.
    std::string_view pending() const { return {buffer_.get() + begin_, end_ - begin_}; }
    void consume(std::size_t n);

    // Reads once more into the free part of the buffer; false at the end or on an error.
    asio::awaitable<bool> readMore();

    asio::awaitable<bool> write(std::string_view bytes);

    // Ends the connection the way a client does after QUIT: waits for the peer's close.
    asio::awaitable<void> drainToEnd();

    void close();

  private:
    asio::ip::tcp::socket socket_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t scanned_ = 0;  // bytes after begin_ known to hold no LF
    std::error_code error_;
};

}  // namespace postwick::bench
