// Name lookups for server connections, each on a thread of its own. getaddrinfo() cannot
// be cut short, and Asio's resolver runs all lookups one after another on a single
// thread: one name whose DNS does not answer would hold up every pair behind it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace postwick::net {

using ResolvedAddresses = std::vector<asio::ip::tcp::endpoint>;

// Resolves a name, blocking. The default asks getaddrinfo(); errors are Asio's netdb ones.
using NameResolver = std::function<std::error_code(const std::string& host, std::uint16_t port,
                                                   ResolvedAddresses& found)>;

class HostLookup : public std::enable_shared_from_this<HostLookup> {
  public:
    using Done = std::function<void(std::error_code, ResolvedAddresses)>;

    // `done` runs on `executor`, unless cancel() came first.
    static std::shared_ptr<HostLookup> start(const asio::any_io_executor& executor,
                                             std::string host, std::uint16_t port, Done done);

    // From now on `done` is not called. A lookup under way ends on its own and is dropped.
    void cancel();

    // For tests: names are resolved by `resolver` from the next lookup on. Returns the one
    // it replaces.
    static NameResolver replaceResolver(NameResolver resolver);

    HostLookup(asio::any_io_executor executor, Done done)
        : executor_(std::move(executor)), done_(std::move(done)) {}

  private:
    void finish(std::error_code error, ResolvedAddresses found);

    const asio::any_io_executor executor_;
    std::mutex mutex_;
    Done done_;  // under mutex_; empty once cancelled or called, and then nothing is posted
};

}  // namespace postwick::net
