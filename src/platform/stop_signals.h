// The requests from outside to end the process, heard on an event loop.
#pragma once

#include <asio/io_context.hpp>
#include <functional>
#include <memory>

namespace postwick::platform {

enum class StopRequest {
    stop,    // SIGTERM or SIGINT: end, in order
    hangUp,  // SIGHUP: the terminal or the session that started the process went
};

class StopSignals {
  public:
    // Taken over from here on, before anything is waited for.
    explicit StopSignals(asio::io_context& io);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // `heard` once, for the next request; listen again for the one after.
    void listen(std::function<void(StopRequest)> heard);

  private:
    struct Waiting;
    std::unique_ptr<Waiting> waiting_;
};

// A write to a pipe or socket whose reader went fails with EPIPE instead of ending the
// process.
void ignoreBrokenPipes();

}  // namespace postwick::platform
