// Name lookups on a fixed number of threads. Everyone who asks for the same name and port
// while its lookup is queued or under way shares that one call, and a queued lookup that
// nobody waits for any more is dropped unrun: however many clients come, a resolver that
// never answers holds at most one thread per name, and never more threads than the pool has.
//
// getaddrinfo() cannot be cut short, so a thread may stay in it for as long as the resolver
// likes. The threads are therefore detached and hold only the pool's shared state: ending
// the pool ends the idle ones at once and a busy one when its call returns, and no answer
// is given after that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <asio/ip/tcp.hpp>

namespace postwick::net {

using ResolvedAddresses = std::vector<asio::ip::tcp::endpoint>;

// Resolves a name, blocking. Errors are Asio's netdb ones.
using NameResolver = std::function<std::error_code(const std::string& host, std::uint16_t port,
                                                   ResolvedAddresses& found)>;

class LookupPool {
    struct State;
    struct Query;

  public:
    // Runs on a pool thread with the pool locked: it must be quick and must not call the
    // pool. It is called at most once, and never once its ticket has been withdrawn.
    using Answer = std::function<void(std::error_code, const ResolvedAddresses&)>;

    class Ticket {
      public:
        Ticket() = default;
        // From the return on, the answer is not called. The last waiter to withdraw from a
        // queued lookup takes it out of the queue. Safe after the pool has gone.
        void withdraw();

      private:
        friend class LookupPool;
        std::shared_ptr<State> state_;
        std::shared_ptr<Query> query_;
        std::uint64_t id_ = 0;
    };

    struct Counts {
        std::size_t threadsStarted = 0;  // never more than the pool's size
        std::size_t resolving = 0;       // calls under way, answered or not
        std::size_t queued = 0;          // lookups waiting for a free thread
    };

    LookupPool(std::size_t threads, NameResolver resolver);
    ~LookupPool();
    LookupPool(const LookupPool&) = delete;
    LookupPool& operator=(const LookupPool&) = delete;

    Ticket ask(const std::string& host, std::uint16_t port, Answer answer);

    // Lookups asked for from now on use `resolver`. Returns the one it replaces.
    NameResolver replaceResolver(NameResolver resolver);

    Counts counts() const;

  private:
    static void work(const std::shared_ptr<State>& state);
    static bool startThread(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace postwick::net
