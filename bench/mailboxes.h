// What the upstream's POP3 side serves: per user name a list of messages held in memory,
// and one list for every other name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace postwick::bench {

struct Mailbox {
    std::vector<std::shared_ptr<const std::string>> messages;
    std::uint64_t totalSize = 0;
};

class Mailboxes {
  public:
    // "USER=SIZE,SIZE,..." or "*=SIZE,..." for the names not given; sizes in bytes or with
    // a K or M suffix (KiB, MiB). An empty list is an empty mailbox.
    void add(std::string_view definition);

    const Mailbox& find(std::string_view userName) const;

  private:
    std::shared_ptr<const std::string> message(std::uint64_t size);

    std::map<std::string, Mailbox, std::less<>> byUser_;
    Mailbox others_;
    std::map<std::uint64_t, std::shared_ptr<const std::string>> bySize_;
};

// A byte count with an optional K or M suffix.
std::uint64_t parseSize(std::string_view text);

}  // namespace postwick::bench
