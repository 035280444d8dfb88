#include "platform/socket_read.h"

#include <winsock2.h>

namespace postwick::platform {
namespace {

// One non-blocking recv(): the bytes, 0 for the end, or the socket's error code.
int receive(SOCKET socket, char* into, std::size_t size, int& code) {
    const int n = ::recv(socket, into, static_cast<int>(size), 0);
    code = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
    return n;
}

}  // namespace

// Winsock has no read of two parts in one call, so the look behind the bytes is a second
// recv() of one byte: nothing (would block), the end, or a byte that came in between. An
// error of the second is met again by the next read, as a reset stays on the socket.
ReadLook readAndLook(asio::ip::tcp::socket& socket, char* into, std::size_t size) {
    ReadLook look;
    std::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) {
        look.error = ec;
        return look;
    }
    const SOCKET handle = socket.native_handle();
    const std::size_t first = size - 1;
    int code = 0;
    const int n = receive(handle, into, first, code);
    if (n == SOCKET_ERROR) {
        if (code == WSAEWOULDBLOCK) {
            look.wouldBlock = true;
        } else {
            look.error = std::error_code(code, asio::error::get_system_category());
        }
        return look;
    }
    look.bytes = static_cast<std::size_t>(n);
    if (n == 0) {
        look.ended = true;
        return look;
    }
    const int after = receive(handle, into + look.bytes, 1, code);
    if (after == 0) {
        look.ended = true;
    } else if (after == 1) {
        ++look.bytes;
    } else if (code == WSAEWOULDBLOCK) {
        look.drained = true;
    }
    return look;
}

}  // namespace postwick::platform
