// The zero-copy state of an endpoint, shared by its plain code and its splice code.
#pragma once

#include <memory>
#include <optional>

#include "endpoint.h"
#include "pipe_pool.h"

namespace postwick::net {

struct Endpoint::Splice {
    std::weak_ptr<Endpoint> to;
    std::size_t held = 0;      // bytes in the pipe
    std::optional<Pipe> pipe;  // only while bytes are on their way
    bool writeArmed = false;
    // The pipe, or the next read, waits for what is queued for `to` to go first.
    bool awaitingQueue = false;
    // Blocks are copied until one fills a read; then they go through the pipe until one
    // is small again.
    bool bulk = false;
    std::size_t pipesThisTurn = 0;  // emptied one after the other, without the loop between

    ~Splice() {
        if (pipe) PipePool::discard(*pipe);
    }
};

}  // namespace postwick::net
