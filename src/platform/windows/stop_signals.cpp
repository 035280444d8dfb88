#include "platform/stop_signals.h"

#include <windows.h>

#include "platform/windows/service_control.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <mutex>
#include <optional>

namespace postwick::platform {
namespace {

// The console's handler runs on a thread of its own that the system starts; it hands the
// request to whichever StopSignals listens.
std::mutex listening;
std::function<void(StopRequest)> deliverTo;

}  // namespace

struct StopSignals::Waiting {
    explicit Waiting(asio::io_context& io) : io(io) {}
    asio::io_context& io;
    std::function<void(StopRequest)> heard;
    // The loop runs while someone listens, as it does over a signal_set's wait.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    int missed = 0;  // requests before anyone listened: not lost
    StopRequest missedRequest = StopRequest::stop;

    void deliver(StopRequest request) {
        // Under the lock: `heard` is swapped on the loop's thread.
        if (!heard) {
            ++missed;
            missedRequest = request;
            return;
        }
        asio::post(
            io, [heard = std::move(heard), request, work = std::move(*work)] { heard(request); });
        heard = nullptr;
        work.reset();
    }
};

bool deliverStopRequest(StopRequest request) {
    std::lock_guard lock(listening);
    if (!deliverTo) return false;
    deliverTo(request);
    return true;
}

namespace {

// Ctrl+C and Ctrl+Break are SIGINT's; the console window closing is the terminal going.
BOOL WINAPI consoleControl(DWORD event) {
    return deliverStopRequest(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT
                                  ? StopRequest::stop
                                  : StopRequest::hangUp);
}

}  // namespace

StopSignals::StopSignals(asio::io_context& io) : waiting_(std::make_unique<Waiting>(io)) {
    std::lock_guard lock(listening);
    deliverTo = [waiting = waiting_.get()](StopRequest request) { waiting->deliver(request); };
    SetConsoleCtrlHandler(consoleControl, TRUE);
}

StopSignals::~StopSignals() {
    SetConsoleCtrlHandler(consoleControl, FALSE);
    std::lock_guard lock(listening);
    deliverTo = nullptr;
}

void StopSignals::listen(std::function<void(StopRequest)> heard) {
    std::lock_guard lock(listening);
    waiting_->heard = std::move(heard);
    waiting_->work.emplace(waiting_->io.get_executor());
    if (waiting_->missed > 0) {
        --waiting_->missed;
        waiting_->deliver(waiting_->missedRequest);
    }
}

void ignoreBrokenPipes() {}  // a write to a closed socket fails with an error here anyway

}  // namespace postwick::platform
