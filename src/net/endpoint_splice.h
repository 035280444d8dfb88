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
    bool awaitingQueue = false;  // the pipe waits for what is queued for `to` to go first

    ~Splice() {
        if (pipe) PipePool::discard(*pipe);
    }
};

}  // namespace postwick::net
