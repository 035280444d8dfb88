// What a client sends while its relay cannot pass it on yet (during the dial, the
// connection and the replay): kept in order, with the client's reading stopped once the
// kept bytes pass a bound, and resumed when they are handed over.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "session/session.h"

namespace postwick::relay {

class HeldBytes {
  public:
    static constexpr std::size_t bound = std::size_t{64} * 1024;

    explicit HeldBytes(session::Session& pair) : pair_(pair) {}

    void add(std::string_view bytes) {
        bytes_.append(bytes);
        if (!stopped_ && bytes_.size() > bound) {
            stopped_ = true;
            pair_.holdClient(true);
        }
    }

    bool empty() const { return bytes_.empty(); }

    // Everything kept, in order; the client is read again.
    std::string take() {
        std::string taken;
        taken.swap(bytes_);
        if (stopped_) {
            stopped_ = false;
            pair_.holdClient(false);
        }
        return taken;
    }

  private:
    session::Session& pair_;
    std::string bytes_;
    bool stopped_ = false;  // holdClient(true) is in force
};

}  // namespace postwick::relay
