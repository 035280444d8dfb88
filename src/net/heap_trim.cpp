#include "heap_trim.h"

#include <algorithm>
#include <asio/post.hpp>

#include "platform/heap.h"

namespace postwick::net {

void HeapTrim::pairEnded(std::size_t remaining) {
    // The most alive at once is seen as the first of them ends.
    peak_ = std::max(peak_, remaining + 1);
    if (peak_ < burst || remaining > peak_ / 4) return;
    peak_ = remaining;
    if (pending_.exchange(true)) return;
    asio::post(timer_.get_executor(), [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        timer_.expires_after(delay);
        timer_.async_wait([this](const std::error_code& error) {
            if (error) return;  // the service has gone
            pending_ = false;
            platform::returnFreeHeap();
        });
    });
}

}  // namespace postwick::net
