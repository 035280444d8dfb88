// Pair keys of one protocol: the smallest free key from 1 up to a bound.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

namespace postwick::net {

class KeyPool {
  public:
    static constexpr std::int16_t maxKey = 32767;

    explicit KeyPool(std::int16_t highest = maxKey) : highest_(highest) {}

    // The smallest free key, now in use; nullopt when every key is taken.
    std::optional<std::int16_t> acquire();
    void release(std::int16_t key);
    std::size_t inUse() const { return static_cast<std::size_t>(next_ - 1) - released_.size(); }

  private:
    std::int16_t highest_;
    int next_ = 1;                     // keys from next_ up have never been handed out
    std::set<std::int16_t> released_;  // free keys below next_
};

}  // namespace postwick::net
