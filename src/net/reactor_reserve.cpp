#include "reactor_reserve.h"

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <vector>

#include "platform/process_limits.h"

namespace postwick::net {

std::size_t ReactorReserve::pairStarts(asio::io_context& loop) {
    auto& counts = loops_[&loop];
    ++counts.pairs;
    // A client's socket and its server's.
    if (2 * counts.pairs <= counts.states) return 0;
    const auto batch = std::clamp(counts.states / 4, smallestBatch, largestBatch);
    // Opening registers each socket with the loop's reactor; closing hands its state back
    // to the reactor's list of free ones, where the next sockets find them.
    // A new descriptor is the lowest free one, so its number tells how near the limit is.
    const auto limit = platform::descriptorLimit();
    const auto free = std::max(leftFree, limit / 16);
    std::vector<asio::ip::tcp::socket> sockets;
    sockets.reserve(batch);
    for (std::size_t i = 0; i < batch; ++i) {
        asio::ip::tcp::socket socket(loop);
        std::error_code error;
        socket.open(asio::ip::tcp::v4(), error);
        // Short of descriptors: the states come one by one.
        if (error || static_cast<std::size_t>(socket.native_handle()) + free >= limit) break;
        sockets.push_back(std::move(socket));
    }
    counts.states += std::max<std::size_t>(sockets.size(), 1);
    return sockets.size();
}

void ReactorReserve::pairEnded(asio::io_context& loop) {
    auto found = loops_.find(&loop);
    if (found != loops_.end() && found->second.pairs > 0) --found->second.pairs;
}

}  // namespace postwick::net
