#include <asio/steady_timer.hpp>
#include <cstdlib>
#include <iostream>

#include "platform/service_manager.h"
#include "platform/stop_signals.h"
#include "run_modes.h"
#include "service_manager.h"

namespace postwick::app {
namespace {

// SIGTERM or SIGINT: no new clients, those not logged in are let go, and the others may
// finish what they are doing, within the drain bound. A second signal ends at once.
class Shutdown {
  public:
    Shutdown(Core& core, std::chrono::milliseconds drainTimeout)
        : core_(core), drainTimeout_(drainTimeout), signals_(core.io()), timer_(core.io()) {}

    void listen() {
        signals_.listen([this](platform::StopRequest request) {
            if (request == platform::StopRequest::hangUp) {
                // No terminal to lose: a service manager's reload, or the session that
                // started it ending, must not take the relay away.
                if (!hupSaid_)
                    std::cerr << "postwick: SIGHUP ignored (headless); SIGTERM ends the relay\n";
                hupSaid_ = true;
            } else if (draining_) {
                endNow();
            } else {
                drain();
            }
            listen();
        });
    }

  private:
    void drain() {
        draining_ = true;
        notifyServiceManagerStopping();
        core_.closeToNewClients();
        deadline_ = std::chrono::steady_clock::now() + drainTimeout_;
        if (core_.pairCount() > 0)
            std::cerr << "postwick: shutting down; " << core_.pairCount()
                      << " connection(s) may finish first\n";
        check();
    }

    void check() {
        if (core_.pairCount() == 0) endNow();
        if (std::chrono::steady_clock::now() >= deadline_) {
            std::cerr << "postwick: " << core_.pairCount()
                      << " connection(s) still open after the drain time; ending them\n";
            endNow();
        }
        timer_.expires_after(std::chrono::milliseconds(20));
        timer_.async_wait([this](const std::error_code& error) {
            if (!error) check();
        });
    }

    // Whatever is still open is cut; a client is never told that something was done that
    // was not: it sees its connection end.
    [[noreturn]] void endNow() {
        std::cout.flush();
        std::cerr.flush();
        platform::tellServiceManagerEnding(0);
        std::_Exit(0);
    }

    Core& core_;
    std::chrono::milliseconds drainTimeout_;
    platform::StopSignals signals_;
    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point deadline_;
    bool draining_ = false;
    bool hupSaid_ = false;
};

}  // namespace

int runHeadless(Core& core, const std::string& status) {
    // Taken over before the status tells anyone that the program is up.
    Shutdown shutdown(core, core.options().drainTimeout);
    shutdown.listen();
    std::cout << status << '\n';
    if (!core.alsoListening().empty()) std::cout << core.alsoListening() << '\n';
    std::cout.flush();
    if (!core.listening()) {
        // Nothing to serve: a service manager restarts a program that ends in failure.
        std::cerr << "postwick: no mail port could be opened; ending\n";
        return 1;
    }
    // Ready: every port that could be opened listens, those in use are tried again, and
    // the accounts file has been read.
    notifyServiceManagerReady(statusLine(status, core.liveStatus()), std::cerr);
    // A port that opens later changes the status line as well as the problems.
    core.publishLiveStatus([&core](const LiveStatus& live) {
        notifyServiceManagerStatus(statusLine(core.status(), live));
    });
    core.io().run();
    return 0;
}

}  // namespace postwick::app
