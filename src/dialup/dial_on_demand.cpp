#include "dialup/dial_on_demand.h"

#include <asio/post.hpp>

#include <exception>
#include <future>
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
    if (!fInet) return;

    struct Listing {
        std::vector<std::string> names;
        std::string problem;
    };
    std::packaged_task<Listing()> task([this] {
        Listing listing;
        fInet->ListDUNs(listing.names);
        if (!listing.names.empty()) listing.problem = backend_->configurationProblem();
        return listing;
    });
    auto result = task.get_future();
    asio::post(dialContext_, std::move(task));
    try {
        Listing listing = result.get();
        sDUNs = std::move(listing.names);
        if (!listing.problem.empty()) problems << "postwick: " << listing.problem << '\n';
    } catch (const std::exception& failure) {
        problems << "postwick: " << failure.what() << "; nothing will be dialled\n";
    } catch (...) {
    }
}

void DialOnDemand::InetConnect(std::function<void()> then) {
    iIdleCount = idleTicks;
    if (dialing_) {
        waiting_.push_back(std::move(then));
        return;
    }
    if (sDUNs.empty() || !fInet) {
        asio::post(core_, whileAlive(std::move(then)));
        return;
    }

    dialing_ = true;
    waiting_.push_back(std::move(then));
    log("dial-up: dialling " + sDUNs.front());
    asio::post(dialContext_, [this, entry = sDUNs.front(), alive = std::weak_ptr(alive_)] {
        DialResult result = -1;
        try {
            result = fInet->StartDUN(entry);
        } catch (...) {
            // The pairs go on whatever the dial did.
        }
        asio::post(core_, [this, alive, entry, result] {
            if (alive.expired()) return;
            if (result == 0) {
                log("dial-up: " + entry + " is up");
            } else if (result != -1) {
                log("dial-up: dialling " + entry + " failed (" + std::to_string(result) + ")");
            }
            dialEnded();
        });
    });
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
    asio::post(dialContext_, [this, alive = std::weak_ptr(alive_)] {
        DialResult result = -1;
        try {
            result = fInet->HangUp();
        } catch (...) {
        }
        // -1: no line of ours to hang up, nothing to tell.
        if (result == -1) return;
        asio::post(core_, [this, alive, result] {
            if (alive.expired()) return;
            log("dial-up: hung up (" + std::to_string(result) + ")");
            if (result == 0 && lineDown_) lineDown_();
        });
    });
}

void DialOnDemand::tick() {
    // The countdown holds while a dial is under way: a dial may outlast the 60 ticks,
    // and the link it brings up must not be hung up the moment it comes.
    if (dialing_) return;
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
