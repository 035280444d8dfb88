// The event loops that carry the pairs. The first is the core's own io_context, on the
// thread that runs the core; every further one runs on a thread of its own. A pair is
// accepted on one of them (each loop accepts for itself where the platform allows) and
// stays there to its end, so that its conversation, endpoints and timers never need a lock.
//
// With one loop there is no further thread and everything runs on the core as it would
// without this object.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace postwick::net {

class EventThreads {
  public:
    // The most loops a machine's own count of cores gives by default.
    static constexpr std::size_t defaultMost = 16;

    // `count` loops in all, the core's among them; at least one.
    EventThreads(asio::io_context& core, std::size_t count);
    // Stops and joins the further threads.
    ~EventThreads();
    EventThreads(const EventThreads&) = delete;
    EventThreads& operator=(const EventThreads&) = delete;

    // Ends the further threads, dropping what they had still to do. Pairs on them must not
    // be touched by anything but their destruction after this. Called before the services
    // go, since a pair still running on its thread would call back into its service.
    void stop();

    // The loop for the next pair, in turn, where the core accepts for all of them: so it
    // takes one pair for every two that each further loop takes. Any thread.
    asio::io_context& next();
    asio::io_context& core() { return core_; }
    // Loop `index` of count(), the core's first.
    asio::io_context& loop(std::size_t index) {
        return index == 0 ? core_ : further_[index - 1]->io;
    }
    std::size_t count() const { return 1 + further_.size(); }

    // The cores this process may run on (its affinity mask), at most `most`; at least 1.
    static std::size_t usableCores(std::size_t most = defaultMost);

  private:
    struct Loop {
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
        std::thread thread;
    };

    asio::io_context& core_;
    std::vector<std::unique_ptr<Loop>> further_;
    std::atomic<std::size_t> turn_{0};
    bool stopped_ = false;
};

}  // namespace postwick::net
