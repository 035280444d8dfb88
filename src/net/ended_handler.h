// What a pair calls once it has ended, kept inside the pair: std::function keeps 16 bytes
// in place, and the handler every pair holds would take a heap block of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace postwick::net {

class EndedHandler {
  public:
    static constexpr std::size_t capacity = 32;

    EndedHandler() = default;

    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, EndedHandler>>>
    EndedHandler(F f) : kind_(&kindOf<F>) {  // NOLINT: made from a lambda, as a std::function
        static_assert(sizeof(F) <= capacity && alignof(F) <= alignof(void*),
                      "a larger handler would need the heap");
        ::new (static_cast<void*>(storage_)) F(std::move(f));
    }

    EndedHandler(EndedHandler&& other) noexcept : kind_(std::exchange(other.kind_, nullptr)) {
        if (kind_) kind_->move(other.storage_, storage_);
    }
    EndedHandler& operator=(EndedHandler&&) = delete;
    ~EndedHandler() {
        if (kind_) kind_->destroy(storage_);
    }

    explicit operator bool() const { return kind_ != nullptr; }
    void operator()(std::int16_t key) { kind_->call(storage_, key); }

  private:
    struct Kind {
        void (*call)(void*, std::int16_t);
        void (*move)(void* from, void* to);  // and destroys `from`
        void (*destroy)(void*);
    };
    template <class F>
    static constexpr Kind kindOf = {
        [](void* f, std::int16_t key) { (*static_cast<F*>(f))(key); },
        [](void* from, void* to) {
            ::new (to) F(std::move(*static_cast<F*>(from)));
            static_cast<F*>(from)->~F();
        },
        [](void* f) { static_cast<F*>(f)->~F(); },
    };

    const Kind* kind_ = nullptr;
    alignas(void*) unsigned char storage_[capacity];
};

}  // namespace postwick::net
