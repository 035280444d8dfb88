#include "platform/stop_signals.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <optional>
#include <vector>

namespace postwick::platform {
namespace {

using namespace std::chrono_literals;

// Each signal the headless run hears, as the request it stands for; heard again after a
// first one, as a second SIGTERM ends a drain at once.
TEST(StopSignals, EachSignalIsItsRequestAndIsHeardAgain) {
    struct Case {
        int signal;
        StopRequest request;
    };
    const std::vector<Case> cases = {
        {SIGTERM, StopRequest::stop},
        {SIGINT, StopRequest::stop},
        {SIGHUP, StopRequest::hangUp},
        {SIGTERM, StopRequest::stop},
    };
    asio::io_context io;
    StopSignals signals(io);
    for (const auto& c : cases) {
        std::optional<StopRequest> heard;
        signals.listen([&](StopRequest request) {
            heard = request;
            io.stop();
        });
        ASSERT_EQ(std::raise(c.signal), 0);
        io.restart();
        io.run_for(5s);
        ASSERT_TRUE(heard.has_value()) << "signal " << c.signal;
        EXPECT_EQ(*heard, c.request) << "signal " << c.signal;
    }
}

TEST(StopSignals, ABrokenPipeDoesNotEndTheProcess) {
    ignoreBrokenPipes();
    EXPECT_EQ(std::raise(SIGPIPE), 0);  // still here
}

}  // namespace
}  // namespace postwick::platform
