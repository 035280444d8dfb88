// How many connections one client address may hold, over every protocol: in all, and
// before they have named their account. One machine of the network must not be able to
// take every descriptor, or every login slot, from the others. An IPv6 client is its
// network: one host may take as many addresses of its /64 as it likes.
#pragma once

#include <asio/ip/address.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace postwick::net {

class ClientLimits {
    struct Counts {
        std::size_t all = 0;
        std::size_t unidentified = 0;
    };
    // Admitted on the core thread, counted down on the pairs' own: one short lock at
    // each accept, identification and end.
    struct State {
        std::mutex mutex;
        std::size_t maxPerAddress;
        std::size_t maxUnidentified;
        std::unordered_map<asio::ip::address, Counts> byAddress;
    };

  public:
    // One admitted connection; it counts until it is destroyed.
    class Ticket {
      public:
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();

        // It has named its account: it no longer counts as unidentified. Once.
        void identified();

      private:
        friend class ClientLimits;
        Ticket(std::shared_ptr<State> state, asio::ip::address address)
            : state_(std::move(state)), address_(address) {}

        std::shared_ptr<State> state_;  // the counts outlive the limits object if need be
        asio::ip::address address_;
        bool identified_ = false;
    };

    static constexpr unsigned defaultIpv6Prefix = 64;

    // IPv6 clients are counted by their first `ipv6Prefix` bits (0 to 128); IPv4 ones,
    // mapped into IPv6 or not, by their address.
    ClientLimits(std::size_t maxPerAddress, std::size_t maxUnidentified,
                 unsigned ipv6Prefix = defaultIpv6Prefix)
        : state_(std::make_shared<State>()), ipv6Prefix_(ipv6Prefix) {
        state_->maxPerAddress = maxPerAddress;
        state_->maxUnidentified = maxUnidentified;
    }

    // A ticket, or nullopt when this client holds as many connections as it may.
    std::optional<Ticket> admit(const asio::ip::address& client);

    std::size_t connections(const asio::ip::address& client) const;
    std::size_t unidentified(const asio::ip::address& client) const;

  private:
    // What the counts are kept under: the IPv4 address, or the IPv6 network.
    asio::ip::address clientKey(const asio::ip::address& address) const;

    std::shared_ptr<State> state_;
    unsigned ipv6Prefix_;
};

}  // namespace postwick::net
