#include "lookup_pool.h"

#include <asio/error.hpp>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

namespace postwick::net {

using Waiters = std::unordered_map<std::uint64_t, LookupPool::Answer>;

struct LookupPool::Query {
    std::string host;
    std::uint16_t port = 0;
    NameResolver resolver;  // the one current when the lookup was asked for
    Waiters waiters;
    std::optional<std::list<std::shared_ptr<Query>>::iterator> inQueue;
    bool over = false;  // answered or dropped: no longer found by its name
};

struct LookupPool::State {
    State(std::size_t threads, NameResolver first) : size(threads), resolver(std::move(first)) {}

    // Under the mutex.
    void forget(Query& query) {
        query.over = true;
        if (query.inQueue) {
            queue.erase(*query.inQueue);
            query.inQueue.reset();
        }
        byName.erase({query.host, query.port});
    }

    const std::size_t size;
    std::mutex mutex;
    std::condition_variable work;
    NameResolver resolver;
    // Queued or under way; one under way stays here with no waiters left, so that those
    // who ask for the name again join its call rather than start another.
    std::map<std::pair<std::string, std::uint16_t>, std::shared_ptr<Query>> byName;
    std::list<std::shared_ptr<Query>> queue;
    std::size_t started = 0;
    std::size_t resolving = 0;  // the other threads come back to the queue without blocking
    std::uint64_t lastId = 0;
    bool ended = false;
};

LookupPool::LookupPool(std::size_t threads, NameResolver resolver)
    : state_(std::make_shared<State>(threads, std::move(resolver))) {}

LookupPool::~LookupPool() {
    std::vector<Waiters> dropped;  // their captures go outside the lock
    {
        std::lock_guard lock(state_->mutex);
        state_->ended = true;
        for (auto& [name, query] : state_->byName) {
            query->over = true;
            query->inQueue.reset();
            dropped.push_back(std::exchange(query->waiters, {}));
        }
        state_->byName.clear();
        state_->queue.clear();
    }
    state_->work.notify_all();
}

LookupPool::Ticket LookupPool::ask(const std::string& host, std::uint16_t port, Answer answer) {
    Ticket ticket;
    ticket.state_ = state_;
    Waiters failed;
    std::unique_lock lock(state_->mutex);
    auto& query = state_->byName[{host, port}];
    const bool fresh = !query;
    if (fresh) {
        query = std::make_shared<Query>();
        query->host = host;
        query->port = port;
        query->resolver = state_->resolver;
        query->inQueue = state_->queue.insert(state_->queue.end(), query);
    }
    ticket.query_ = query;
    ticket.id_ = ++state_->lastId;
    query->waiters.emplace(ticket.id_, std::move(answer));
    if (!fresh) return ticket;

    if (state_->queue.size() > state_->started - state_->resolving &&
        state_->started < state_->size)
        startThread(state_);
    if (state_->started == 0) {
        // No thread to run it, now or later.
        failed = std::exchange(query->waiters, {});
        state_->forget(*ticket.query_);
        for (auto& [id, waiting] : failed) waiting(asio::error::no_memory, {});
    } else {
        state_->work.notify_one();
    }
    lock.unlock();
    return ticket;
}

void LookupPool::Ticket::withdraw() {
    if (!query_) return;
    Answer dropped;
    {
        std::lock_guard lock(state_->mutex);
        if (const auto found = query_->waiters.find(id_); found != query_->waiters.end()) {
            dropped = std::move(found->second);
            query_->waiters.erase(found);
        }
        if (query_->waiters.empty() && query_->inQueue) state_->forget(*query_);
    }
    query_.reset();
}

NameResolver LookupPool::replaceResolver(NameResolver resolver) {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->resolver, std::move(resolver));
}

LookupPool::Counts LookupPool::counts() const {
    std::lock_guard lock(state_->mutex);
    return {state_->started, state_->resolving, state_->queue.size()};
}

bool LookupPool::startThread(const std::shared_ptr<State>& state) {
    try {
        // Detached: a thread inside getaddrinfo() cannot be told to stop, nor joined.
        std::thread([state] { work(state); }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    ++state->started;
    return true;
}

void LookupPool::work(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->work.wait(lock, [&] { return state->ended || !state->queue.empty(); });
        if (state->ended) return;
        auto query = std::move(state->queue.front());
        state->queue.pop_front();
        query->inQueue.reset();
        ++state->resolving;
        lock.unlock();

        ResolvedAddresses found;
        std::error_code error;
        try {
            error = query->resolver(query->host, query->port, found);
        } catch (const std::bad_alloc&) {
            error = asio::error::no_memory;
            found.clear();
        }

        lock.lock();
        --state->resolving;
        if (query->over) continue;  // the pool has ended
        Waiters waiters = std::exchange(query->waiters, {});
        state->forget(*query);
        for (auto& [id, answer] : waiters) answer(error, found);
        lock.unlock();
        waiters.clear();
        query.reset();
        lock.lock();
    }
}

}  // namespace postwick::net
