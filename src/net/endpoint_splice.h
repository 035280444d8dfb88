// The zero-copy state of an endpoint, shared by its plain code and its splice code.
#pragma once

#include <memory>
#include <optional>

#include "endpoint.h"
#include "pipe_pool.h"
#include "splice_gate.h"

namespace postwick::net {

struct Endpoint::Splice {
    std::weak_ptr<Endpoint> to;
    std::optional<Pipe> pipe;  // only while bytes are on their way
    std::size_t held = 0;      // bytes in the pipe
    bool writeArmed = false;
    bool awaitingQueue = false;  // the pipe waits for what is queued for `to` to go first
    // With a gate, only what it let pass is moved: `approved` bytes still in the socket,
    // and after them blocks again when the verdict was the last.
    SpliceGate* gate = nullptr;
    std::size_t approved = 0;
    bool lastApproved = false;

    ~Splice() {
        if (pipe) PipePool::discard(*pipe);
    }
};

}  // namespace postwick::net
