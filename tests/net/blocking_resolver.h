// A name resolver for tests whose answers a test lets go of: it records every call and
// holds the names it is told to hold until they are released. The state lives behind a
// shared_ptr that each copy of the resolver keeps, so a lookup thread that is still
// inside it when the test has ended touches nothing that is gone.
#pragma once

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include <asio/error.hpp>
#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/host_lookup.h"

namespace postwick::testing {

class BlockingResolver {
  public:
    // Names ending in ".hang" wait until released; "unknown.test" is not found; every
    // other name is 127.0.0.1.
    net::NameResolver resolver() const {
        return [state = state_](const std::string& host, std::uint16_t port,
                                net::ResolvedAddresses& found) {
            std::unique_lock lock(state->mutex);
            state->calls.push_back(host);
            ++state->inside;
            state->changed.notify_all();
            if (host.ends_with(".hang")) {
                // Bounded, so that a test that forgets to release ends all the same.
                state->changed.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return state->released.contains(host); });
            }
            --state->inside;
            state->changed.notify_all();
            if (host == "unknown.test") return std::error_code(asio::error::host_not_found);
            found.emplace_back(asio::ip::address_v4::loopback(), port);
            return std::error_code();
        };
    }

    void release(const std::string& host) {
        std::lock_guard lock(state_->mutex);
        state_->released.insert(host);
        state_->changed.notify_all();
    }

    void releaseAll(const std::vector<std::string>& hosts) {
        for (const auto& host : hosts) release(host);
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }

    std::size_t callsFor(const std::string& host) const {
        std::size_t n = 0;
        for (const auto& call : calls()) n += call == host;
        return n;
    }

    // Waits until at least `n` calls are inside the resolver at once; false if not within
    // the bound.
    bool waitInside(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, bound, [&] { return state_->inside >= n; });
    }

    bool waitAllOut(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, bound, [&] { return state_->inside == 0; });
    }

    std::size_t inside() const {
        std::lock_guard lock(state_->mutex);
        return state_->inside;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> calls;
        std::set<std::string> released;
        std::size_t inside = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// ThreadSanitizer starts a thread of its own along with the process's first; one is made
// and ended here before anything is counted, so that every count has it.
inline void sanitizerThreadStarted() {
#if defined(__SANITIZE_THREAD__)
    static const bool started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)started;
#endif
}

// The threads of this process, as the kernel counts them.
inline std::size_t threadCount() {
    sanitizerThreadStarted();
    std::size_t n = 0;
#ifdef _WIN32
    const HANDLE all = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (all == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (bool more = Thread32First(all, &entry); more; more = Thread32Next(all, &entry))
        n += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(all);
#else
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) n += entry->d_name[0] != '.';
        ::closedir(tasks);
    }
#endif
    return n;
}

// Waits until the process has at most `n` threads; false if not within the bound. Threads
// of a pool that has ended go in their own time.
inline bool waitThreadsAtMost(std::size_t n,
                              std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (threadCount() > n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace postwick::testing
