#include "core_host.h"

#include <asio/executor_work_guard.hpp>
#include <iostream>
#include <thread>

#include "run_modes.h"
#include "service_manager.h"

namespace postwick::app {

LiveStatus CoreHost::liveStatus() {
    return core_.liveStatus();
}

void CoreHost::publishLiveStatus(std::function<void(const LiveStatus&)> show) {
    core_.publishLiveStatus(std::move(show));
}

void CoreHost::runCoreOnItsOwnThread() {
    // Ended with the process, as a Yes ends everything at once.
    std::thread([this, work = asio::make_work_guard(core_.io())] { core_.io().run(); }).detach();
}

void CoreHost::notifyReady(const std::string& statusLine) {
    // What the headless program prints, for scripts that read it whichever way it runs.
    std::cout << status_ << '\n';
    if (!core_.alsoListening().empty()) std::cout << core_.alsoListening() << '\n';
    std::cout.flush();
    notifyServiceManagerReady(statusLine, std::cerr);
}

void CoreHost::notifyStatus(const std::string& statusLine) {
    notifyServiceManagerStatus(statusLine);
}

int CoreHost::runHeadless() {
    return app::runHeadless(core_, status_);
}

}  // namespace postwick::app
