// The socket calls of the layer on real loopback connections: the zero-copy pipe, the
// read that looks behind its bytes, and the look at a held peer's end.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/peer_end.h"
#include "platform/socket_read.h"
#include "platform/zero_copy.h"

namespace postwick::platform {
namespace {

using asio::ip::tcp;

// Wine's WSAPoll says POLLHUP only once nothing is left to read, unlike Windows itself.
bool underWine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

class SocketLayerTest : public ::testing::Test {
  protected:
    // Two ends of one loopback connection (not "near" and "far": Windows' headers define
    // them away).
    std::pair<tcp::socket, tcp::socket> connection() {
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket connecting(io_);
        connecting.connect(acceptor.local_endpoint());
        tcp::socket accepted = acceptor.accept();
        accepted.non_blocking(true);
        return {std::move(connecting), std::move(accepted)};
    }

    // The layer's calls want non-blocking sockets, and Asio's own waits do not wait on one.
    static void waitFor(tcp::socket& socket, tcp::socket::wait_type what) {
        const bool nonBlocking = socket.non_blocking();
        socket.non_blocking(false);
        socket.wait(what);
        socket.non_blocking(nonBlocking);
    }

    asio::io_context io_;
};

// A read tells, with its bytes, what came after them: nothing more, the peer's end right
// behind them (which no later event would tell a wait on edges), or more bytes.
TEST_F(SocketLayerTest, AReadTellsWhatFollowsItsBytes) {
    struct Case {
        const char* what;
        std::string sent;
        bool endAfter;
        std::size_t size;
        std::size_t bytes;
        bool drained, ended;
    };
    const Case cases[] = {
        {"less than asked, nothing after", "NOOP\r\n", false, 4096, 6, true, false},
        {"less than asked, then the end", "QUIT\r\n", true, 4096, 6, false, true},
        {"no bytes, the end", "", true, 4096, 0, false, true},
        {"as much as asked, more after", std::string(10000, 'x'), false, 4096, 4096, false, false},
        {"exactly as much as asked", std::string(4096, 'y'), false, 4096, 4096, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [sender, receiver] = connection();
        if (!c.sent.empty()) asio::write(sender, asio::buffer(c.sent));
        if (c.endAfter) sender.shutdown(tcp::socket::shutdown_send);
        waitFor(receiver, tcp::socket::wait_read);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all of it there
        std::string buffer(c.size, '\0');
        const auto look = readAndLook(receiver, buffer.data(), buffer.size());
        EXPECT_FALSE(look.error);
        EXPECT_FALSE(look.wouldBlock);
        EXPECT_EQ(look.bytes, c.bytes);
        EXPECT_EQ(buffer.substr(0, look.bytes), c.sent.substr(0, c.bytes));
        EXPECT_EQ(look.drained, c.drained);
        EXPECT_EQ(look.ended, c.ended);
        if (c.ended) {
            // The end was taken with the bytes: the next read has nothing, not even a wait.
            const auto next = readAndLook(receiver, buffer.data(), buffer.size());
            EXPECT_FALSE(next.wouldBlock);
        }
    }
    auto [sender, receiver] = connection();
    std::string buffer(64, '\0');
    EXPECT_TRUE(readAndLook(receiver, buffer.data(), buffer.size()).wouldBlock);
}

// Bytes from one connection into the pipe and out into another arrive whole and in order,
// more than one default pipe's worth; then the end of the input is an end, not a wait.
TEST_F(SocketLayerTest, ThePipeMovesBytesBetweenConnections) {
    if (!hasZeroCopy()) GTEST_SKIP() << "no zero copy on this platform; the pair copies";
    auto [client, fromClient] = connection();
    auto [toServer, server] = connection();
    toServer.non_blocking(true);
    server.non_blocking(false);
    auto pipe = openPipe(256 * 1024);
    ASSERT_TRUE(pipe.has_value());

    EXPECT_TRUE(moveIntoPipe(fromClient, *pipe, 4096).wouldBlock);  // nothing sent yet

    std::string sent;
    for (int i = 0; sent.size() < 200 * 1024; ++i) sent += "line " + std::to_string(i) + "\r\n";
    std::thread writer([&] {
        std::error_code ignored;
        asio::write(client, asio::buffer(sent), ignored);
    });
    std::string got(sent.size(), '\0');
    std::thread reader([&] {
        std::error_code ignored;
        asio::read(server, asio::buffer(got), ignored);
    });

    // Failures are kept until both threads are joined.
    std::error_code failure;
    std::size_t moved = 0;
    while (moved < sent.size() && !failure) {
        const auto in = moveIntoPipe(fromClient, *pipe, 64 * 1024);
        if (in.wouldBlock) {
            waitFor(fromClient, tcp::socket::wait_read);
            continue;
        }
        failure = in.bytes == 0 && !in.error ? make_error_code(std::errc::broken_pipe) : in.error;
        std::size_t left = in.bytes;
        while (left > 0 && !failure) {
            const auto out = moveOutOfPipe(*pipe, toServer, left);
            if (out.wouldBlock) {
                waitFor(toServer, tcp::socket::wait_write);
                continue;
            }
            failure = out.error;
            left -= out.bytes;
        }
        moved += in.bytes;
    }
    if (failure) {
        client.close();
        server.close();
    }
    writer.join();
    reader.join();
    ASSERT_FALSE(failure) << failure.message() << " after " << moved << " bytes";
    EXPECT_EQ(got, sent);

    client.shutdown(tcp::socket::shutdown_send);
    waitFor(fromClient, tcp::socket::wait_read);
    const auto end = moveIntoPipe(fromClient, *pipe, 4096);
    EXPECT_EQ(end.bytes, 0u);
    EXPECT_FALSE(end.wouldBlock);
    EXPECT_FALSE(end.error);
    closePipe(*pipe);
}

// What a pipe still holds when a pair stops splicing is read back out, to be sent on.
TEST_F(SocketLayerTest, WhatThePipeHoldsCanBeReadBack) {
    if (!hasZeroCopy()) GTEST_SKIP() << "no zero copy on this platform";
    auto [client, fromClient] = connection();
    auto pipe = openPipe(64 * 1024);
    ASSERT_TRUE(pipe.has_value());
    asio::write(client, asio::buffer(std::string("RETR 1\r\n")));
    waitFor(fromClient, tcp::socket::wait_read);
    ASSERT_EQ(moveIntoPipe(fromClient, *pipe, 4096).bytes, 8u);

    std::string owed(8, '\0');
    EXPECT_EQ(readPipe(*pipe, owed.data(), owed.size()), 8u);
    EXPECT_EQ(owed, "RETR 1\r\n");
    EXPECT_EQ(readPipe(*pipe, owed.data(), owed.size()), 0u);  // empty, and does not block
    closePipe(*pipe);
}

// A held connection is not read, so its peer's end must be seen without reading: also
// when bytes the peer sent before its end are still unread, and bytes alone are no end.
TEST_F(SocketLayerTest, APeersEndIsSeenWithoutReading) {
    enum class Then { nothing, end, reset };
    struct Case {
        const char* name;
        bool sendFirst;
        Then then;
    };
    for (const Case c :
         {Case{"quiet", false, Then::nothing}, Case{"bytes unread, no end", true, Then::nothing},
          Case{"ended", false, Then::end}, Case{"ended with bytes unread", true, Then::end},
          Case{"reset", false, Then::reset}, Case{"reset with bytes unread", true, Then::reset}}) {
        SCOPED_TRACE(c.name);
        if (c.sendFirst && c.then == Then::end && underWine()) {
            std::cout << c.name << ": not looked at, wine shows no end behind unread bytes\n";
            continue;
        }
        auto [peer, held] = connection();
        if (c.sendFirst) asio::write(peer, asio::buffer(std::string("QUIT\r\n")));
        if (c.then == Then::reset) {
            peer.set_option(asio::socket_base::linger(true, 0));
            peer.close();
        } else if (c.then == Then::end) {
            peer.shutdown(tcp::socket::shutdown_send);
        }
        if (c.sendFirst || c.then != Then::nothing) waitFor(held, tcp::socket::wait_read);

        const auto seen = lookAtPeer(held);
        if (c.then == Then::reset) {
            // Asio's own code on Windows, whose system codes name no POSIX condition.
            EXPECT_TRUE(seen.failure == std::errc::connection_reset ||
                        seen.failure == std::error_code(asio::error::connection_reset))
                << seen.failure.message();
        } else {
            EXPECT_FALSE(seen.failure) << seen.failure.message();
            EXPECT_EQ(seen.ending, c.then == Then::end);
        }
        if (c.sendFirst && c.then != Then::reset) {
            char first = 0;
            std::error_code error;
            held.read_some(asio::buffer(&first, 1), error);
            EXPECT_EQ(first, 'Q');  // the look took nothing
        }
    }
}

}  // namespace
}  // namespace postwick::platform
