#include "event_threads.h"

#include <algorithm>

#include "platform/cpu_affinity.h"

namespace postwick::net {

EventThreads::EventThreads(asio::io_context& core, std::size_t count) : core_(core) {
    for (std::size_t i = 1; i < count; ++i) {
        auto loop = std::make_unique<Loop>();
        loop->thread = std::thread([io = &loop->io] { io->run(); });
        further_.push_back(std::move(loop));
    }
}

EventThreads::~EventThreads() {
    stop();
}

void EventThreads::stop() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& loop : further_) {
        loop->work.reset();
        loop->io.stop();
    }
    for (auto& loop : further_)
        if (loop->thread.joinable()) loop->thread.join();
}

asio::io_context& EventThreads::next() {
    if (further_.empty()) return core_;
    const auto turns = 2 * further_.size() + 1;
    const auto turn = turn_.fetch_add(1, std::memory_order_relaxed) % turns;
    return turn == 0 ? core_ : further_[(turn - 1) % further_.size()]->io;
}

std::size_t EventThreads::usableCores(std::size_t most) {
    const auto cores = platform::usableProcessors();
    return std::clamp<std::size_t>(cores, 1, std::max<std::size_t>(most, 1));
}

}  // namespace postwick::net
