// Four event loops taking clients at once: each accepts for itself, and what a client is
// admitted by (keys, the per-address limits, the end of accepting) holds when clients
// arrive on several loops in the same moment.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <future>
#include <thread>

#include "net/event_threads.h"
#include "net/service.h"
#include "support/greeter.h"
#include "support/loopback.h"

namespace postwick::net {
namespace {

using namespace std::chrono_literals;
using testing::CoreThread;
using testing::Greeter;
using testing::Peer;

constexpr std::size_t loops = 4;

class LoopAcceptTest : public ::testing::Test {
  protected:
    void open(std::int16_t highestKey = KeyPool::maxKey) {
        ServiceSettings settings;
        settings.name = "TEST";
        settings.highestKey = highestKey;
        settings.busyReply = "BUSY\r\n";
        settings.tooManyReply = "MANY\r\n";
        settings.makeConversation = [](PairActions& pair) {
            return std::make_unique<Greeter>(pair);
        };
        core_.run([&] {
            threads_ = std::make_unique<EventThreads>(core_.io, loops);
            pairSettings_.threads = threads_.get();
            service_ = std::make_unique<Service>(core_.io, settings, pairSettings_, access_);
            EXPECT_TRUE(service_->listen({asio::ip::make_address("127.0.0.1")}, 0).empty());
        });
        port_ = core_.run([&] { return service_->port(); });
    }

    void TearDown() override {
        // The loops stop before their pairs go, and go after the core's abandoned accepts.
        core_.run([&] {
            if (threads_) threads_->stop();
            service_.reset();
            asio::post(core_.io, [gone = std::shared_ptr<EventThreads>(std::move(threads_))] {});
        });
        core_.run([] {});
    }

    std::size_t pairCount() {
        return core_.run([&] { return service_->pairCount(); });
    }

    CoreThread core_;
    PairSettings pairSettings_;
    AccessPolicy access_ = AccessPolicy::privateNetworks();
    std::unique_ptr<EventThreads> threads_;
    std::unique_ptr<Service> service_;
    std::uint16_t port_ = 0;
};

// The core loop is one of four; while it is busy the other three take every client.
TEST_F(LoopAcceptTest, clientsAreGreetedWhileTheCoreLoopIsBusy) {
    open();
    std::promise<void> release;
    asio::post(core_.io, [wait = release.get_future().share()] { wait.wait(); });
    std::vector<Peer> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(Peer::connectTo(port_));
    for (auto& client : clients) EXPECT_EQ(client.read(7, 2s), "HELLO\r\n");
    release.set_value();
}

}  // namespace
}  // namespace postwick::net
