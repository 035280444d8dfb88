// Finds the end of a dot-terminated body (a POP3 multi-line reply, SMTP DATA) in a stream
// that arrives in reads of any size, without looking at every byte one by one. An end that
// straddles two reads starts in the last four bytes of the one and ends in the first four
// of the next, so only those are kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace postwick::bench {

class TerminatorScan {
  public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // The body starts at a line start, so a body that is only "." ends at once.
    TerminatorScan() { restart(); }

    void restart() {
        tail_ = {'\r', '\n', 0, 0};
        tailSize_ = 2;
    }

    // Offset just past the terminator inside `chunk`, or npos when it is not there yet.
    std::size_t feed(std::string_view chunk) {
        if (chunk.empty()) return npos;
        // A terminator that starts in what came before ends within the first four bytes.
        std::array<char, 8> joint{};
        const std::size_t head = chunk.size() < 4 ? chunk.size() : 4;
        std::memcpy(joint.data(), tail_.data(), tailSize_);
        std::memcpy(joint.data() + tailSize_, chunk.data(), head);
        const std::size_t jointSize = tailSize_ + head;
        if (const void* hit = memmem(joint.data(), jointSize, end.data(), end.size())) {
            const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - joint.data());
            if (at + end.size() > tailSize_) return at + end.size() - tailSize_;
        }
        // Inside the chunk: a dot is rare in mail text, and memchr finds it fast.
        const char* data = chunk.data();
        const std::size_t size = chunk.size();
        for (std::size_t at = 2; at + 2 < size;) {
            const void* dot = std::memchr(data + at, '.', size - 2 - at);
            if (!dot) break;
            at = static_cast<std::size_t>(static_cast<const char*>(dot) - data);
            if (data[at - 2] == '\r' && data[at - 1] == '\n' && data[at + 1] == '\r' &&
                data[at + 2] == '\n')
                return at + 3;
            ++at;
        }
        // Keep the last four bytes of the stream.
        if (chunk.size() >= 4) {
            std::memcpy(tail_.data(), chunk.data() + chunk.size() - 4, 4);
            tailSize_ = 4;
        } else {
            std::memcpy(joint.data(), tail_.data(), tailSize_);
            std::memcpy(joint.data() + tailSize_, chunk.data(), chunk.size());
            const std::size_t total = tailSize_ + chunk.size();
            tailSize_ = total < 4 ? total : 4;
            std::memcpy(tail_.data(), joint.data() + total - tailSize_, tailSize_);
        }
        return npos;
    }

  private:
    static constexpr std::string_view end = "\r\n.\r\n";
    std::array<char, 4> tail_{};
    std::size_t tailSize_ = 0;
};

}  // namespace postwick::bench
