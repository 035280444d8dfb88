#include "stall_sweep.h"

#include <algorithm>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>

namespace postwick::net {

asio::execution_context::id StallSweep::id;

StallSweep& StallSweep::of(const asio::any_io_executor& executor) {
    return asio::use_service<StallSweep>(asio::query(executor, asio::execution::context));
}

void StallSweep::join(Swept& swept, std::chrono::milliseconds every,
                      const asio::any_io_executor& executor) {
    if (!timer_) timer_.emplace(executor);
    if (every < every_) {
        every_ = every;
        // Looked at sooner than the wait under way would: it starts again.
        if (armed_) timer_->cancel();
    }
    if (swept.sweepSlot_ == notSwept) {
        swept.sweepSlot_ = swept_.size();
        swept_.push_back(&swept);
    }
    arm();
}

void StallSweep::leave(Swept& swept) {
    if (swept.sweepSlot_ == notSwept) return;
    // The last one takes its place.
    Swept* last = swept_.back();
    swept_[swept.sweepSlot_] = last;
    last->sweepSlot_ = swept.sweepSlot_;
    swept_.pop_back();
    swept.sweepSlot_ = notSwept;
    if (swept_.empty()) {
        // A burst's table goes with it.
        swept_.shrink_to_fit();
        if (timer_) timer_->cancel();
    }
}

void StallSweep::arm() {
    if (armed_ || swept_.empty()) return;
    armed_ = true;
    timer_->expires_after(every_);
    timer_->async_wait([this](const std::error_code& error) {
        armed_ = false;
        if (!error) sweep();
        arm();
    });
}

void StallSweep::sweep() {
    // From the end: one that leaves is replaced by one already looked at.
    for (std::size_t i = swept_.size(); i-- > 0;) {
        if (i < swept_.size()) swept_[i]->swept();
    }
}

void StallSweep::shutdown() {
    for (Swept* swept : swept_) swept->sweepSlot_ = notSwept;
    swept_.clear();
    timer_.reset();
}

}  // namespace postwick::net
