// One TCP connection as the load tool and the upstream use it from coroutines: lines in,
// bytes out, and for bodies, raw reads into the same buffer; in plaintext or, once a
// handshake is done, over TLS. Errors end up as an empty result rather than an exception,
// so that a failed session costs no unwinding.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace asio::ssl {
class context;
}

namespace postwick::bench {

class LineStream {
  public:
    LineStream(asio::ip::tcp::socket socket, std::size_t capacity);
    ~LineStream();

    asio::ip::tcp::socket& socket() { return socket_; }
    const std::error_code& error() const { return error_; }

    // Everything after the handshake goes over TLS. As the client, the server's
    // certificate must verify against the context's trusted certificates and name `host`
    // (a name or an address); as the server, the context holds the certificate.
    asio::awaitable<bool> startTlsClient(asio::ssl::context& context, const std::string& host);
    asio::awaitable<bool> startTlsServer(asio::ssl::context& context);
    // The protocol and cipher after a handshake ("TLSv1.3 TLS_AES_256_GCM_SHA384"); empty
    // in plaintext.
    std::string tlsVersion() const;

    // The next line without its CRLF (or LF). Valid until the next read; nullopt at the
    // end of the stream, on an error, or for a line longer than the buffer.
    asio::awaitable<std::optional<std::string_view>> readLine();

    // Bytes read and not taken yet.
    std::string_view pending() const { return {buffer_.get() + begin_, end_ - begin_}; }
    void consume(std::size_t n);

    // Reads once more into the free part of the buffer; false at the end or on an error.
    asio::awaitable<bool> readMore();

    asio::awaitable<bool> write(std::string_view bytes);

    // Ends the sending side the way a server does after QUIT; over TLS with a close_notify
    // first, without waiting for the peer's.
    asio::awaitable<void> endSending();

    // Ends the connection the way a client does after QUIT: waits for the peer's close.
    asio::awaitable<void> drainToEnd();

    void close();

  private:
    struct Tls;

    bool setUpTls(asio::ssl::context& context);
    asio::awaitable<bool> handshake();
    // Sends what TLS has made ready; reads once more into TLS's input.
    asio::awaitable<bool> flushTls();
    asio::awaitable<bool> fillTls();
    asio::awaitable<bool> readMoreTls();
    asio::awaitable<bool> writeTls(std::string_view bytes);

    asio::ip::tcp::socket socket_;
    std::unique_ptr<Tls> tls_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t scanned_ = 0;  // bytes after begin_ known to hold no LF
    std::error_code error_;
};

}  // namespace postwick::bench
