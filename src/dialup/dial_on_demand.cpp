#include "dialup/dial_on_demand.h"

#include "metrics/registry.h"

#include <asio/post.hpp>

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <utility>

namespace postwick::dialup {

DialOnDemand::DialOnDemand(asio::io_context& core, std::unique_ptr<DialBackend> backend)
    : core_(core),
      backend_(std::move(backend)),
      dialWork_(asio::make_work_guard(dialContext_)),
      tmrDisConnect(core) {}

DialOnDemand::~DialOnDemand() {
    alive_.reset();
    tmrDisConnect.cancel();
    backend_->interrupt();
    dialWork_.reset();
    dialContext_.stop();  // what is still queued (a hang-up, say) is dropped
    if (dialThread_.joinable()) dialThread_.join();
}

void DialOnDemand::disarmIdle() {
    iIdleCount = -1;
    rearmed_.store(false, std::memory_order_relaxed);
}

void DialOnDemand::startIdleTimer(std::chrono::milliseconds interval) {
    interval_ = interval;
    armTimer();
}

void DialOnDemand::armTimer() {
    tmrDisConnect.expires_after(interval_);
    tmrDisConnect.async_wait([this, alive = std::weak_ptr(alive_)](std::error_code error) {
        if (error || alive.expired()) return;
        tick();
        armTimer();
    });
}

void DialOnDemand::makeConnectionObject() {
    if (fInet) return;
    fInet = std::make_unique<WinInet>(*backend_);
    dialThread_ = std::thread([this] { dialContext_.run(); });
}

void DialOnDemand::readEntryNames(std::ostream& problems) {
    sDUNs.clear();
    entryToDial_.reset();
    if (!fInet) return;

    struct Listing {
        std::vector<std::string> names;
        std::string problem;
        std::optional<std::string> failure;  // the listing threw: nothing is dialled
    };
    // A failure comes back as a value: an exception through the future would be freed
    // by the dial thread while this one still reads it, which ThreadSanitizer cannot
    // follow inside the standard library.
    std::packaged_task<Listing()> task([this] {
        Listing listing;
        try {
            fInet->ListDUNs(listing.names);
            if (!listing.names.empty()) listing.problem = backend_->configurationProblem();
        } catch (const std::exception& failure) {
            listing.failure = failure.what();
        } catch (...) {
            listing.failure = std::string();
        }
        return listing;
    });
    auto result = task.get_future();
    asio::post(dialContext_, std::move(task));
    Listing listing;
    try {
        listing = result.get();
    } catch (const std::future_error&) {
        return;  // the dial thread went before it ran the listing
    }
    if (listing.failure) {
        if (!listing.failure->empty())
            problems << "postwick: " << *listing.failure << "; nothing will be dialled\n";
        return;
    }
    sDUNs = std::move(listing.names);
    if (!listing.problem.empty()) problems << "postwick: " << listing.problem << '\n';
    chooseFromEntries(problems);
}

void DialOnDemand::chooseFromEntries(std::ostream& problems) {
    if (chosenEntry_.empty()) {
        if (!sDUNs.empty()) entryToDial_ = sDUNs.front();
        return;
    }
    if (std::find(sDUNs.begin(), sDUNs.end(), chosenEntry_) != sDUNs.end()) {
        entryToDial_ = chosenEntry_;
        return;
    }
    std::string known;
    for (const auto& name : sDUNs) known += (known.empty() ? "" : ", ") + name;
    problems << "postwick: --dial-entry " << chosenEntry_ << ": no such dial-up entry ("
             << (known.empty() ? "there are none" : "there are: " + known)
             << "); nothing will be dialled\n";
}

void DialOnDemand::InetConnect(std::function<void()> then) {
    iIdleCount = idleTicks;
    if (dialing_) {
        waiting_.push_back(std::move(then));
        return;
    }
    if (!entryToDial_ || !fInet) {
        asio::post(core_, whileAlive(std::move(then)));
        return;
    }

    dialing_ = true;
    waiting_.push_back(std::move(then));
    log("dial-up: dialling " + *entryToDial_);
    asio::post(dialContext_, [this, entry = *entryToDial_, alive = std::weak_ptr(alive_)] {
        DialResult result = -1;
        std::string why;
        try {
            result = fInet->StartDUN(entry);
            // The backend's own words where it has them (NetworkManager's reason), else the
            // code in words.
            if (result != 0 && result != -1) {
                why = fInet->lastFailure();
                if (why.empty()) why = backend_->describeFailure(result);
            }
        } catch (...) {
            // The pairs go on whatever the dial did.
        }
        asio::post(core_, [this, alive, entry, result, why] {
            if (alive.expired()) return;
            if (result == 0) {
                lineUp_ = true;
                metrics::registry().dial(metrics::DialResult::up).add();
                metrics::registry().linkUp.set(1);
                log("dial-up: " + entry + " is up");
            } else if (result != -1) {
                metrics::registry().dial(metrics::DialResult::failed).add();
                const std::string text = "dialling " + entry + " failed: " + why;
                log("dial-up: " + text);
                if (problem_) problem_(text);
            }
            dialEnded();
        });
    });
}

LineState DialOnDemand::lineState() const {
    if (dialing_) return LineState::dialling;
    return lineUp_ ? LineState::up : LineState::down;
}

void DialOnDemand::log(const std::string& text) const {
    if (log_) log_(text);
}

void DialOnDemand::dialEnded() {
    dialing_ = false;
    auto ready = std::exchange(waiting_, {});
    for (auto& then : ready) {
        if (then) then();
    }
}

void DialOnDemand::InetDisconnect() {
    if (!fInet) return;
    lineUp_ = false;
    metrics::registry().linkUp.set(0);
    asio::post(dialContext_, [this, alive = std::weak_ptr(alive_)] {
        DialResult result = -1;
        try {
            result = fInet->HangUp();
        } catch (...) {
        }
        // -1: no line of ours to hang up, nothing to tell.
        if (result == -1) return;
        const std::string told = result == 0 ? "dial-up: hung up"
                                 : result == leftUp
                                     ? "dial-up: line left up, as it was up before the dial"
                                     : "dial-up: hung up: " + backend_->describeFailure(result);
        asio::post(core_, [this, alive, told, result] {
            if (alive.expired()) return;
            log(told);
            // Only a line of ours that went down takes the routes over it along.
            if (result == 0 && lineDown_) lineDown_();
        });
    });
}

void DialOnDemand::tick() {
    // The countdown holds while a dial is under way: a dial may outlast the 60 ticks,
    // and the link it brings up must not be hung up the moment it comes.
    if (dialing_) return;
    if (rearmed_.exchange(false, std::memory_order_relaxed)) iIdleCount = idleTicks;
    if (iIdleCount >= 0) --iIdleCount;
    if (iIdleCount == 0) InetDisconnect();
}

void DialOnDemand::afterDialWork(std::function<void()> then) {
    if (!fInet) {
        asio::post(core_, whileAlive(std::move(then)));
        return;
    }
    asio::post(dialContext_,
               [this, done = whileAlive(std::move(then))] { asio::post(core_, done); });
}

std::function<void()> DialOnDemand::whileAlive(std::function<void()> handler) {
    return [alive = std::weak_ptr(alive_), handler = std::move(handler)] {
        if (!alive.expired() && handler) handler();
    };
}

}  // namespace postwick::dialup
