#include "pipe_pool.h"

#include <fcntl.h>
#include <unistd.h>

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
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
    // Larger than the default 64 KiB, fewer system calls a transfer; refused beyond the
    // user's share of pipe memory, where the default stays.
    ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(capacity));
    return Pipe{ends[0], ends[1]};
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
    if (pipe.readEnd >= 0) ::close(pipe.readEnd);
    if (pipe.writeEnd >= 0) ::close(pipe.writeEnd);
}

}  // namespace postwick::net
