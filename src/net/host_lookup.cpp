#include "host_lookup.h"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <utility>

#include "platform/name_lookup.h"

namespace postwick::net {
namespace {

std::error_code systemResolve(const std::string& host, std::uint16_t port,
                              ResolvedAddresses& found) {
    return platform::lookUpHost(host, port, found);
}

LookupPool& pool() {
    // Destroyed at exit: its idle threads end, and one still in getaddrinfo() keeps the
    // state it needs until the process is gone.
    static LookupPool shared(HostLookup::poolThreads, systemResolve);
    return shared;
}

}  // namespace

NameResolver HostLookup::replaceResolver(NameResolver resolver) {
    return pool().replaceResolver(std::move(resolver));
}

LookupPool::Counts HostLookup::poolCounts() {
    return pool().counts();
}

std::shared_ptr<HostLookup> HostLookup::start(const asio::any_io_executor& executor,
                                              std::string host, std::uint16_t port, Done done) {
    auto lookup = std::make_shared<HostLookup>(executor, std::move(done));
    auto ticket = pool().ask(
        host, port,
        [weak = std::weak_ptr(lookup)](std::error_code error, const ResolvedAddresses& found) {
            if (auto waiting = weak.lock()) waiting->finish(error, found);
        });
    std::lock_guard lock(lookup->mutex_);
    lookup->ticket_ = std::move(ticket);
    return lookup;
}

void HostLookup::finish(std::error_code error, const ResolvedAddresses& found) {
    std::lock_guard lock(mutex_);
    if (!done_) return;
    // Whoever cancels waits for this post to be done, so the executor is still there.
    asio::post(executor_, [self = shared_from_this(), error, found]() mutable {
        Done done;
        {
            std::lock_guard lock(self->mutex_);
            done = std::exchange(self->done_, nullptr);
        }
        if (done) done(error, std::move(found));
    });
}

void HostLookup::cancel() {
    Done dropped;  // its captures go outside the lock
    LookupPool::Ticket ticket;
    {
        std::lock_guard lock(mutex_);
        dropped = std::exchange(done_, nullptr);
        ticket = std::move(ticket_);
    }
    // Outside our lock: the pool holds its own while it calls finish().
    ticket.withdraw();
}

}  // namespace postwick::net
