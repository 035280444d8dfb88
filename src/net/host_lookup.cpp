#include "host_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <utility>

namespace postwick::net {
namespace {

// The same codes Asio's resolver gives, so that reasons read as before.
std::error_code lookupError(int code) {
    switch (code) {
        case EAI_AGAIN:
            return asio::error::host_not_found_try_again;
        case EAI_FAIL:
            return asio::error::no_recovery;
        case EAI_MEMORY:
            return asio::error::no_memory;
        case EAI_SERVICE:
            return asio::error::service_not_found;
        case EAI_SYSTEM:
            return {errno, std::generic_category()};
        default:  // EAI_NONAME, EAI_NODATA, EAI_ADDRFAMILY and the like
            return asio::error::host_not_found;
    }
}

std::error_code systemResolve(const std::string& host, std::uint16_t port,
                              ResolvedAddresses& found) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int code = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (code != 0) return lookupError(code);
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        asio::ip::tcp::endpoint address;
        if (entry->ai_addrlen > address.capacity()) continue;
        std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
        address.resize(entry->ai_addrlen);
        found.push_back(address);
    }
    ::freeaddrinfo(list);
    if (found.empty()) return asio::error::host_not_found;
    return {};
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
