// The core's side of the dial-up link: dials the chosen entry, or else the first one,
// when a pair identifies itself, and hangs the line up after 60 ticks of the idle countdown with no
// traffic.
//
// Threads. Every member but rearm() is called on the core thread, the one that runs
// `core`, and the object lives and dies there; rearm() comes from the pairs' threads.
// The dial-up object fInet, and the backend under it, are confined to a dial thread of
// the object's own: dials and hang-ups are handed to it in order and their ends posted
// back to the core, so a dial that takes a minute blocks neither the core nor any pair
// but those waiting for it. fInet's events, raised on the dial thread, have no listener.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dialup/dial_backend.h"
#include "dialup/win_inet.h"

namespace postwick::dialup {

// The line as the core sees it: dialled by us and not hung up since, or not.
enum class LineState { down, dialling, up };

class DialOnDemand {
  public:
    static constexpr std::int16_t idleTicks = 60;
    static constexpr std::chrono::milliseconds tickInterval{1000};

    // `core` must outlive the object and run no handler of it after it ends.
    DialOnDemand(asio::io_context& core, std::unique_ptr<DialBackend> backend);
    // Interrupts a dial under way and joins the dial thread. Hangs nothing up.
    ~DialOnDemand();

    DialOnDemand(const DialOnDemand&) = delete;
    DialOnDemand& operator=(const DialOnDemand&) = delete;

    // Start-up, called in this order among the program's other steps:
    // iIdleCount := -1, first of all.
    void disarmIdle();
    // Starts tmrDisConnect, which calls tick() every interval from then on.
    void startIdleTimer(std::chrono::milliseconds interval = tickInterval);
    // fInet := a new WinInet, and the dial thread that it is confined to.
    void makeConnectionObject();
    // The entry to dial instead of the first; before readEntryNames.
    void chooseEntry(std::string name) { chosenEntry_ = std::move(name); }
    // fInet.ListDUNs into sDUNs, waiting for the dial thread to list them; last of all.
    // A problem that the user can mend goes to `problems`, once; sDUNs stays empty on
    // any failure. A chosen entry that is not among them is such a problem, and then
    // nothing is dialled.
    void readEntryNames(std::ostream& problems = std::cerr);

    // Once per identification. Re-arms the countdown, dials the entry unless
    // another dial is under way (then waits for that one), and posts `then` to the core
    // once the dial has ended, whatever its result; with no entries, posts it at once.
    void InetConnect(std::function<void()> then);

    // fInet.HangUp, its result dropped. The countdown's own call.
    void InetDisconnect();

    // Every relayed block of an identified pair, either protocol, either direction; from
    // any thread, without a lock. Read first: the flag's line stays shared while it is set.
    void rearm() {
        if (!rearmed_.load(std::memory_order_relaxed))
            rearmed_.store(true, std::memory_order_relaxed);
    }

    // One tick of tmrDisConnect.
    void tick();

    std::int16_t idleCount() const {
        return rearmed_.load(std::memory_order_relaxed) ? idleTicks : iIdleCount;
    }
    const std::vector<std::string>& entryNames() const { return sDUNs; }
    // What InetConnect dials; none when there is nothing to dial.
    const std::optional<std::string>& entryToDial() const { return entryToDial_; }
    bool dialing() const { return dialing_; }
    LineState lineState() const;

    // Where dials, their results and hang-ups are told (the program's --verbose).
    void setLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }
    // Where a failed dial is told, in words, whether or not there is a log.
    void setProblem(std::function<void(const std::string&)> problem) {
        problem_ = std::move(problem);
    }

    // Called on the core after a line of ours has been hung up: the routes it carried are
    // gone.
    void setLineDown(std::function<void()> lineDown) { lineDown_ = std::move(lineDown); }

    // Posts `then` to the core once every dial and hang-up handed over before this call
    // has ended.
    void afterDialWork(std::function<void()> then);

  private:
    void armTimer();
    void chooseFromEntries(std::ostream& problems);
    void log(const std::string& text) const;
    void dialEnded();
    // Wraps a core-thread handler so that it does nothing once the object has ended.
    std::function<void()> whileAlive(std::function<void()> handler);

    asio::io_context& core_;
    std::unique_ptr<DialBackend> backend_;
    std::unique_ptr<WinInet> fInet;  // touched on the dial thread alone once it runs

    asio::io_context dialContext_;
    asio::executor_work_guard<asio::io_context::executor_type> dialWork_;
    std::thread dialThread_;

    asio::steady_timer tmrDisConnect;
    std::chrono::milliseconds interval_ = tickInterval;
    std::vector<std::string> sDUNs;
    std::string chosenEntry_;
    std::optional<std::string> entryToDial_;
    std::int16_t iIdleCount = -1;
    // Set by rearm(), taken as iIdleCount := idleTicks by the next tick.
    std::atomic<bool> rearmed_{false};
    bool dialing_ = false;
    bool lineUp_ = false;
    std::vector<std::function<void()>> waiting_;  // `then`s of the dial under way

    std::function<void(const std::string&)> log_;
    std::function<void()> lineDown_;
    std::function<void(const std::string&)> problem_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace postwick::dialup
