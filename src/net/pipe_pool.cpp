#include "pipe_pool.h"

#include <vector>

namespace postwick::net {
namespace {

struct Pool {
    std::vector<Pipe> free;
    ~Pool() {
        for (const auto& pipe : free) PipePool::discard(pipe);
    }
};

Pool& pool() {
    thread_local Pool instance;
    return instance;
}

}  // namespace

std::optional<Pipe> PipePool::take() {
    auto& free = pool().free;
    if (!free.empty()) {
        const Pipe pipe = free.back();
        free.pop_back();
        return pipe;
    }
    return platform::openPipe(capacity);
}

void PipePool::give(Pipe pipe) {
    auto& free = pool().free;
    if (free.size() < kept) {
        free.push_back(pipe);
    } else {
        discard(pipe);
    }
}

void PipePool::discard(Pipe pipe) {
    platform::closePipe(pipe);
}

}  // namespace postwick::net
