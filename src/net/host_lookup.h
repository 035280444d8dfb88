// Name lookups for server connections, answered on the caller's executor. They run on one
// small pool of threads for the whole process (lookup_pool.h), so that a name whose DNS
// does not answer holds up neither the core thread nor the lookups of other names, and a
// crowd of clients waiting for it adds no threads.
//
// A bounded pool of getaddrinfo() calls rather than a resolver on the event loop: names
// are found as the rest of the system finds them (nsswitch: /etc/hosts, mDNS, whatever
// else the machine is set up with), not only through DNS.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "lookup_pool.h"

namespace postwick::net {

class HostLookup : public std::enable_shared_from_this<HostLookup> {
  public:
    using Done = std::function<void(std::error_code, ResolvedAddresses)>;

    // Lookups at once at most. When every thread is held by a name that does not answer,
    // other names wait in the queue until their caller gives up.
    static constexpr std::size_t poolThreads = 8;

    // `done` runs on `executor`, unless cancel() came first. Lookups of the same name and
    // port under way at once share one call.
    static std::shared_ptr<HostLookup> start(const asio::any_io_executor& executor,
                                             std::string host, std::uint16_t port, Done done);

    // From now on `done` is not called. A lookup still queued that nobody else waits for
    // is dropped; one under way ends on its own.
    void cancel();

    // For tests: names are resolved by `resolver` from the next lookup on. Returns the one
    // it replaces. The default asks getaddrinfo().
    static NameResolver replaceResolver(NameResolver resolver);

    static LookupPool::Counts poolCounts();

    HostLookup(asio::any_io_executor executor, Done done)
        : executor_(std::move(executor)), done_(std::move(done)) {}

  private:
    void finish(std::error_code error, const ResolvedAddresses& found);

    const asio::any_io_executor executor_;
    std::mutex mutex_;
    Done done_;  // under mutex_; empty once cancelled or called, and then nothing is posted
    LookupPool::Ticket ticket_;  // under mutex_
};

}  // namespace postwick::net
