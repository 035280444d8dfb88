#include "line_stream.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

namespace postwick::bench {

LineStream::LineStream(asio::ip::tcp::socket socket, std::size_t capacity)
    : socket_(std::move(socket)), buffer_(new char[capacity]), capacity_(capacity) {}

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
