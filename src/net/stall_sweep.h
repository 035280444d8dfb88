// The stall bound of every relaying pair of one event loop, looked at by one timer: a timer
// of each pair's own would be held, with its waiting handler, by every idle session.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace postwick::net {

class StallSweep final : public asio::execution_context::service {
  public:
    class Swept {
      public:
        // Called on the loop's thread; it may leave() from within.
        virtual void swept() = 0;

      protected:
        ~Swept() = default;

      private:
        friend class StallSweep;
        std::size_t sweepSlot_ = notSwept;
    };

    static asio::execution_context::id id;
    static constexpr std::size_t notSwept = static_cast<std::size_t>(-1);

    explicit StallSweep(asio::execution_context& context) : service(context) {}

    // The sweep of the loop that `executor` runs on.
    static StallSweep& of(const asio::any_io_executor& executor);

    // On the loop's thread: `swept` is looked at every `every` (at most) until it leaves.
    void join(Swept& swept, std::chrono::milliseconds every, const asio::any_io_executor& executor);
    void leave(Swept& swept);
    static bool joined(const Swept& swept) { return swept.sweepSlot_ != notSwept; }

  private:
    void shutdown() override;
    void arm();
    void sweep();

    std::vector<Swept*> swept_;
    std::chrono::milliseconds every_ = std::chrono::milliseconds::max();
    std::optional<asio::steady_timer> timer_;
    bool armed_ = false;
};

}  // namespace postwick::net
