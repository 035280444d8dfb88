// Four event loops taking clients at once: each accepts for itself, and what a client is
// admitted by (keys, the per-address limits, the end of accepting) holds when clients
// arrive on several loops in the same moment.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <future>
#include <thread>

#include "net/client_limits.h"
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

    // `count` clients connecting at once from eight threads; what each was told before
    // its connection ended, or within `bound` if it did not ("open" then), or "refused"
    // when it could not connect at all.
    std::vector<std::string> burst(std::size_t count, std::chrono::milliseconds bound = 1s,
                                   const std::function<void()>& meanwhile = {}) {
        std::vector<std::string> told(count);
        std::vector<std::thread> threads;
        std::atomic<std::size_t> next{0};
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (auto i = next++; i < count; i = next++) {
                    try {
                        auto client = Peer::connectTo(port_);
                        const auto got = client.readToEnd(bound);
                        told[i] = got ? *got : "open";
                        held_.push_back(std::move(client));
                    } catch (const std::runtime_error&) {
                        told[i] = "refused";
                    }
                }
            });
        if (meanwhile) meanwhile();
        for (auto& thread : threads) thread.join();
        return told;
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
    std::mutex heldMutex_;
    struct Held {
        explicit Held(std::mutex& mutex) : mutex(mutex) {}
        void push_back(Peer peer) {
            const std::lock_guard lock(mutex);
            peers.push_back(std::move(peer));
        }
        std::mutex& mutex;
        std::vector<Peer> peers;
    } held_{heldMutex_};
};

std::size_t countOf(const std::vector<std::string>& told, const std::string& what) {
    return static_cast<std::size_t>(std::count(told.begin(), told.end(), what));
}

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

// Every loop waits on the one socket; closing it stops them all at once, and the port is
// free for another listener at once, though the loops let go of it a moment later.
TEST_F(LoopAcceptTest, closingStopsEveryLoopAtOnceAndLetsThePortGo) {
    open();
    EXPECT_EQ(Peer::connectTo(port_).read(7), "HELLO\r\n");
    // The further loops busy, so that none closes its descriptor before the checks.
    std::promise<void> release;
    const auto busy = release.get_future().share();
    for (std::size_t i = 1; i < loops; ++i) asio::post(threads_->loop(i), [busy] { busy.wait(); });
    core_.run([&] { service_->closeToNewClients("CLOSED\r\n"); });
    for (int i = 0; i < 8; ++i) EXPECT_THROW(Peer::connectTo(port_), std::runtime_error) << i;
    asio::ip::tcp::acceptor again(core_.io);
    again.open(asio::ip::tcp::v4());
    again.set_option(asio::socket_base::reuse_address(true));
    std::error_code error;
    again.bind({asio::ip::make_address("127.0.0.1"), port_}, error);
    EXPECT_FALSE(error) << error.message();
    release.set_value();
}

// Keys are handed out once each, however many loops ask at once: as many clients as
// there are keys are served, the others told; the table holds every key.
TEST_F(LoopAcceptTest, everyKeyGoesToOneClientWhenClientsArriveOnEveryLoop) {
    open(/*highestKey=*/40);
    const auto told = burst(64);
    EXPECT_EQ(countOf(told, "open"), 40u);
    EXPECT_EQ(countOf(told, "BUSY\r\n"), 24u);
    EXPECT_EQ(pairCount(), 40u);
    for (std::int16_t key = 1; key <= 40; ++key)
        EXPECT_TRUE(core_.run([&] { return service_->hasPair(key); })) << key;
}

// One address's clients landing on four loops at once are counted as one address's.
TEST_F(LoopAcceptTest, oneAddressHoldsNoMoreThanItsShareAcrossLoops) {
    ClientLimits limits(/*maxPerAddress=*/8, /*maxUnidentified=*/8);
    pairSettings_.limits = &limits;
    open();
    const auto told = burst(64);
    EXPECT_EQ(countOf(told, "open"), 8u);
    EXPECT_EQ(countOf(told, "MANY\r\n"), 56u);
    EXPECT_EQ(limits.connections(asio::ip::make_address("127.0.0.1")), 8u);
}

// Closing to new clients while clients arrive on every loop: none stays connected
// unidentified, whichever loop took it and whenever.
TEST_F(LoopAcceptTest, noClientSlipsInWhileAcceptingEnds) {
    open();
    const auto told = burst(400, 5s, [&] {
        while (pairCount() < 8) std::this_thread::sleep_for(1ms);
        core_.run([&] { service_->closeToNewClients("CLOSED\r\n"); });
    });
    EXPECT_EQ(countOf(told, "open"), 0u);
    EXPECT_GT(countOf(told, "HELLO\r\nCLOSED\r\n"), 0u);
    for (const auto& what : told)
        EXPECT_TRUE(what == "HELLO\r\nCLOSED\r\n" || what == "CLOSED\r\n" || what == "" ||
                    what == "refused")
            << what;
}

}  // namespace
}  // namespace postwick::net
