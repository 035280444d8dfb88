// How many connections one client address may hold, over every protocol: in all, and
// before they have named their account. One machine of the network must not be able to
// take every descriptor, or every login slot, from the others.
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

    ClientLimits(std::size_t maxPerAddress, std::size_t maxUnidentified)
        : state_(std::make_shared<State>()) {
        state_->maxPerAddress = maxPerAddress;
        state_->maxUnidentified = maxUnidentified;
    }

    // A ticket, or nullopt when this address holds as many connections as it may.
    std::optional<Ticket> admit(const asio::ip::address& client);

    std::size_t connections(const asio::ip::address& client) const;
    std::size_t unidentified(const asio::ip::address& client) const;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace postwick::net
