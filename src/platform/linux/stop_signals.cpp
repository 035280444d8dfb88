#include "platform/stop_signals.h"

#include <asio/signal_set.hpp>
#include <csignal>

namespace postwick::platform {

struct StopSignals::Waiting {
    explicit Waiting(asio::io_context& io) : signals(io, SIGINT, SIGTERM, SIGHUP) {}
    asio::signal_set signals;
};

StopSignals::StopSignals(asio::io_context& io) : waiting_(std::make_unique<Waiting>(io)) {}

StopSignals::~StopSignals() = default;

void StopSignals::listen(std::function<void(StopRequest)> heard) {
    waiting_->signals.async_wait(
        [heard = std::move(heard)](const std::error_code& error, int signal) {
            if (error) return;
            heard(signal == SIGHUP ? StopRequest::hangUp : StopRequest::stop);
        });
}

void ignoreBrokenPipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace postwick::platform
