#include "key_pool.h"

namespace postwick::net {

std::optional<std::int16_t> KeyPool::acquire() {
    if (!released_.empty()) {
        const auto key = *released_.begin();
        released_.erase(released_.begin());
        return key;
    }
    if (next_ > highest_) return std::nullopt;
    return static_cast<std::int16_t>(next_++);
}

void KeyPool::release(std::int16_t key) {
    if (key < 1 || key >= next_) return;
    if (key == next_ - 1) {
        // Keep the set small: give the top back to the never-used range.
        --next_;
        while (!released_.empty() && *released_.rbegin() == next_ - 1) {
            released_.erase(std::prev(released_.end()));
            --next_;
        }
        return;
    }
    released_.insert(key);
}

}  // namespace postwick::net
