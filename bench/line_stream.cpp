#include "line_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "net/tls_server_check.h"

namespace postwick::bench {
namespace {

constexpr std::size_t tlsRecord = 16 * 1024;  // the most plaintext one record carries
// A record as it goes out: header, content type and tag are 22 bytes in TLS 1.3.
constexpr std::size_t recordRoom = tlsRecord + 256;
constexpr std::size_t outgoingRing = 256 * 1024;

std::error_code tlsError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::make_error_code(std::errc::protocol_error);
    return {static_cast<int>(code), asio::error::get_ssl_category()};
}

}  // namespace

// OpenSSL over a pair of ring buffers which the socket reads into and writes from
// directly. Not asio's ssl::stream: it hands the kernel one 16 KiB record per system call,
// and so made the upstream the limit of a direct transfer. Here a read takes as much as a
// plaintext read would, and a write sends as many records as the ring holds.
struct LineStream::Tls {
    SSL* ssl = nullptr;
    BIO* network = nullptr;  // the socket's end of the pair; the SSL owns the other

    ~Tls() {
        SSL_free(ssl);
        BIO_free(network);
    }
};

LineStream::LineStream(asio::ip::tcp::socket socket, std::size_t capacity)
    : socket_(std::move(socket)), buffer_(new char[capacity]), capacity_(capacity) {}

LineStream::~LineStream() = default;

bool LineStream::setUpTls(asio::ssl::context& context) {
    auto tls = std::make_unique<Tls>();
    tls->ssl = SSL_new(context.native_handle());
    BIO* inner = nullptr;
    if (!tls->ssl ||
        !BIO_new_bio_pair(&inner, outgoingRing, &tls->network, std::max(capacity_, recordRoom))) {
        error_ = tlsError();
        return false;
    }
    SSL_set_bio(tls->ssl, inner, inner);
    tls_ = std::move(tls);
    return true;
}

asio::awaitable<bool> LineStream::startTlsClient(asio::ssl::context& context,
                                                 const std::string& host) {
    if (!setUpTls(context)) co_return false;
    SSL* ssl = tls_->ssl;
    net::expectServer(ssl, host);
    SSL_set_connect_state(ssl);
    const bool ok = co_await handshake();
    co_return ok;
}

asio::awaitable<bool> LineStream::startTlsServer(asio::ssl::context& context) {
    if (!setUpTls(context)) co_return false;
    SSL_set_accept_state(tls_->ssl);
    const bool ok = co_await handshake();
    co_return ok;
}

asio::awaitable<bool> LineStream::handshake() {
    for (;;) {
        const int done = SSL_do_handshake(tls_->ssl);
        const int reason = done == 1 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl, done);
        if (reason != SSL_ERROR_NONE && reason != SSL_ERROR_WANT_READ) {
            error_ = tlsError();
            const auto failure = error_;
            co_await flushTls();  // the alert that tells the peer why
            error_ = failure;
            co_return false;
        }
        const bool flushed = co_await flushTls();
        if (!flushed) co_return false;
        if (reason == SSL_ERROR_NONE) co_return true;
        const bool filled = co_await fillTls();
        if (!filled) co_return false;
    }
}

asio::awaitable<bool> LineStream::flushTls() {
    for (;;) {
        char* data = nullptr;
        const int pending = BIO_nread0(tls_->network, &data);
        if (pending <= 0) co_return true;
        const std::size_t n =
            co_await socket_.async_write_some(asio::buffer(data, static_cast<std::size_t>(pending)),
                                              asio::redirect_error(asio::use_awaitable, error_));
        if (error_) co_return false;
        BIO_nread(tls_->network, &data, static_cast<int>(n));
    }
}

asio::awaitable<bool> LineStream::fillTls() {
    char* space = nullptr;
    const int room = BIO_nwrite0(tls_->network, &space);
    if (room <= 0) {
        error_ = std::make_error_code(std::errc::no_buffer_space);
        co_return false;
    }
    const std::size_t n =
        co_await socket_.async_read_some(asio::buffer(space, static_cast<std::size_t>(room)),
                                         asio::redirect_error(asio::use_awaitable, error_));
    if (error_) co_return false;
    BIO_nwrite(tls_->network, &space, static_cast<int>(n));
    co_return true;
}

asio::awaitable<bool> LineStream::readMoreTls() {
    SSL* ssl = tls_->ssl;
    for (;;) {
        // Every record already in, as far as the buffer has room.
        std::size_t got = 0;
        int result = 1;
        while (end_ + got < capacity_) {
            std::size_t n = 0;
            result = SSL_read_ex(ssl, buffer_.get() + end_ + got, capacity_ - end_ - got, &n);
            if (result != 1) break;
            got += n;
        }
        const int reason = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
        if (got > 0) {
            // An end or an error after the data comes again with the next read.
            end_ += got;
            co_return true;
        }
        if (reason == SSL_ERROR_ZERO_RETURN) {
            error_ = asio::error::eof;
            co_return false;
        }
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
            error_ = tlsError();
            co_return false;
        }
        const bool flushed = co_await flushTls();
        if (!flushed) co_return false;
        if (reason == SSL_ERROR_WANT_READ) {
            const bool filled = co_await fillTls();
            if (!filled) co_return false;
        }
    }
}

asio::awaitable<bool> LineStream::writeTls(std::string_view bytes) {
    SSL* ssl = tls_->ssl;
    BIO* outgoing = SSL_get_wbio(ssl);
    while (!bytes.empty()) {
        while (!bytes.empty() && BIO_ctrl_get_write_guarantee(outgoing) >= recordRoom) {
            std::size_t n = 0;
            // A record at a time; a retry after a full ring repeats the same arguments.
            const int result =
                SSL_write_ex(ssl, bytes.data(), std::min(bytes.size(), tlsRecord), &n);
            if (result != 1) {
                if (SSL_get_error(ssl, result) == SSL_ERROR_WANT_WRITE) break;
                error_ = tlsError();
                co_return false;
            }
            bytes.remove_prefix(n);
        }
        const bool flushed = co_await flushTls();
        if (!flushed) co_return false;
    }
    co_return true;
}

std::string LineStream::tlsVersion() const {
    if (!tls_) return {};
    return std::string(SSL_get_version(tls_->ssl)) + " " +
           SSL_CIPHER_get_name(SSL_get_current_cipher(tls_->ssl));
}

void LineStream::consume(std::size_t n) {
    begin_ += n;
    scanned_ = scanned_ > n ? scanned_ - n : 0;
    if (begin_ >= end_) begin_ = end_ = scanned_ = 0;
}

asio::awaitable<bool> LineStream::readMore() {
    if (end_ == capacity_ && begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == capacity_) co_return false;
    if (tls_) {
        const bool ok = co_await readMoreTls();
        co_return ok;
    }
    const std::size_t n =
        co_await socket_.async_read_some(asio::buffer(buffer_.get() + end_, capacity_ - end_),
                                         asio::redirect_error(asio::use_awaitable, error_));
    if (error_) co_return false;
    end_ += n;
    co_return true;
}

asio::awaitable<std::optional<std::string_view>> LineStream::readLine() {
    for (;;) {
        const char* start = buffer_.get() + begin_;
        const std::size_t have = end_ - begin_;
        if (const void* lf = std::memchr(start + scanned_, '\n', have - scanned_)) {
            std::size_t length = static_cast<const char*>(lf) - start;
            const std::string_view line(
                start, length > 0 && start[length - 1] == '\r' ? length - 1 : length);
            begin_ += length + 1;
            scanned_ = 0;
            if (begin_ == end_) begin_ = end_ = 0;
            co_return line;
        }
        scanned_ = have;
        if (have == capacity_) co_return std::nullopt;
        const bool more = co_await readMore();
        if (!more) co_return std::nullopt;
    }
}

asio::awaitable<bool> LineStream::write(std::string_view bytes) {
    if (tls_) {
        const bool ok = co_await writeTls(bytes);
        co_return ok;
    }
    // Not async_write, which hands the kernel 64 KiB at a time: a big body goes in as large
    // pieces as the socket takes.
    while (!bytes.empty()) {
        const std::size_t n =
            co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                              asio::redirect_error(asio::use_awaitable, error_));
        if (error_) co_return false;
        bytes.remove_prefix(n);
    }
    co_return true;
}

asio::awaitable<void> LineStream::endSending() {
    if (tls_) {
        SSL_shutdown(tls_->ssl);
        co_await flushTls();
    }
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> LineStream::drainToEnd() {
    begin_ = end_ = scanned_ = 0;
    for (;;) {
        const bool more = co_await readMore();
        if (!more) break;
        begin_ = end_ = 0;
    }
}

void LineStream::close() {
    std::error_code ignored;
    socket_.close(ignored);
}

}  // namespace postwick::bench
