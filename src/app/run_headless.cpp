#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "run_modes.h"
#include "service_manager.h"

namespace postwick::app {

int runHeadless(Core& core, const std::string& status) {
    // Taken over before the status tells anyone that the program is up.
    asio::signal_set stop(core.io(), SIGINT, SIGTERM);
    std::cout << status << '\n';
    if (!core.alsoListening().empty()) std::cout << core.alsoListening() << '\n';
    std::cout << std::flush;
    notifyServiceManagerReady(status, std::cerr);
    // As a Yes to the shutdown question: at once, no goodbye to anyone.
    stop.async_wait([](const std::error_code& error, int) {
        if (!error) std::_Exit(0);
    });
    core.io().run();
    return 0;
}

}  // namespace postwick::app
