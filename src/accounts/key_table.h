// A hash table from a key, compared without regard to the case of ASCII letters, to the
// number of the first line that has it. The keys themselves stay in the lines: a slot
// holds a line number and part of the key's hash, eight bytes in all.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ascii_case.h"

namespace postwick::accounts {

class KeyTable {
  public:
    // Room for `keys` keys at most half full, so that probes stay short.
    explicit KeyTable(std::size_t keys = 0) {
        std::size_t size = 8;
        while (size < 2 * keys) size *= 2;
        slots_.resize(size);
    }

    // keyOf(line) gives the key of a line already added. A key that is there already
    // keeps its first line.
    template <class KeyOf>
    void addFirst(std::string_view key, std::uint32_t line, const KeyOf& keyOf) {
        addFirst(hashOf(key), key, line, keyOf);
    }

    // The same with the key's hash already taken, for a caller that prefetches.
    template <class KeyOf>
    void addFirst(std::uint64_t hash, std::string_view key, std::uint32_t line,
                  const KeyOf& keyOf) {
        for (auto i = std::size_t(hash) & mask();; i = (i + 1) & mask()) {
            auto& slot = slots_[i];
            if (slot.line == none) {
                slot = {tagOf(hash), line};
                return;
            }
            if (slot.tag == tagOf(hash) && equalsIgnoringAsciiCase(keyOf(slot.line), key)) return;
        }
    }

    template <class KeyOf>
    std::optional<std::uint32_t> find(std::string_view key, const KeyOf& keyOf) const {
        const auto hash = hashOf(key);
        for (auto i = std::size_t(hash) & mask();; i = (i + 1) & mask()) {
            const auto& slot = slots_[i];
            if (slot.line == none) return std::nullopt;
            if (slot.tag == tagOf(hash) && equalsIgnoringAsciiCase(keyOf(slot.line), key))
                return slot.line;
        }
    }

    // Asks the processor for the slot where a key of that hash goes: a table of many keys
    // is filled at the speed of memory, not at that of one cache miss after another.
    void prefetch(std::uint64_t hash) const {
        __builtin_prefetch(&slots_[std::size_t(hash) & mask()], 1);
    }

    std::size_t bytes() const { return slots_.capacity() * sizeof(Slot); }

  private:
    static constexpr std::uint32_t none = UINT32_MAX;
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t line = none;
    };

    // FNV-1a over the lowercased bytes, then mixed so that the low bits index well.
  public:
    static std::uint64_t hashOf(std::string_view key) {
        std::uint64_t hash = 0xcbf29ce484222325u;
        for (const char c : key) hash = (hash ^ std::uint8_t(asciiLower(c))) * 0x100000001b3u;
        hash ^= hash >> 33;
        hash *= 0xff51afd7ed558ccdu;
        hash ^= hash >> 33;
        return hash;
    }

  private:
    static std::uint32_t tagOf(std::uint64_t hash) { return std::uint32_t(hash >> 32); }
    std::size_t mask() const { return slots_.size() - 1; }

    std::vector<Slot> slots_;
};

}  // namespace postwick::accounts
