// Server connections by name: a lookup that does not answer holds up nobody else.
#include "net/host_lookup.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <condition_variable>
#include <future>
#include <mutex>

#include "net/endpoint.h"
#include "support/loopback.h"

namespace postwick::net {
namespace {

using namespace std::chrono_literals;
using testing::CoreThread;
using testing::Upstream;

class NoEvents final : public EndpointEvents {
  public:
    void endpointData(Endpoint&, std::string_view) override {}
    void endpointClosed(Endpoint&) override {}
    void endpointFailed(Endpoint&, std::error_code) override {}
    void endpointDrained(Endpoint&) override {}
};

struct Outcome {
    std::error_code error;
    std::string stage;
};

// "slow.test" answers only when let go, "fast.test" at once with the upstream's address,
// any other name is unknown.
class HostLookupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = HostLookup::replaceResolver(
            [this](const std::string& host, std::uint16_t port, ResolvedAddresses& found) {
                if (host == "slow.test") {
                    std::unique_lock lock(mutex_);
                    released_.wait_for(lock, 10s, [this] { return letGo_; });
                }
                if (host != "slow.test" && host != "fast.test")
                    return std::error_code(asio::error::host_not_found);
                found.emplace_back(asio::ip::address_v4::loopback(), port);
                return std::error_code();
            });
    }
    void TearDown() override {
        letSlowGo();
        core_.run([&] { endpoints_.clear(); });
        HostLookup::replaceResolver(previous_);
    }

    void letSlowGo() {
        std::lock_guard lock(mutex_);
        letGo_ = true;
        released_.notify_all();
    }

    std::future<Outcome> connect(const std::string& host, std::chrono::milliseconds bound) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto outcome = promise->get_future();
        core_.run([&] {
            auto endpoint = std::make_shared<Endpoint>(core_.io.get_executor(), events_);
            endpoints_.push_back(endpoint);
            endpoint->connect(host, upstream_.port(), bound,
                              [promise](std::error_code error, std::string_view stage) {
                                  promise->set_value({error, std::string(stage)});
                              });
        });
        return outcome;
    }

    CoreThread core_;
    Upstream upstream_;
    NoEvents events_;
    std::vector<std::shared_ptr<Endpoint>> endpoints_;
    NameResolver previous_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool letGo_ = false;
};

TEST_F(HostLookupTest, aLookupThatDoesNotAnswerHoldsUpNoOtherAndEndsAtItsBound) {
    auto slow = connect("slow.test", 1500ms);
    auto fast = connect("fast.test", 5s);

    ASSERT_EQ(fast.wait_for(1s), std::future_status::ready) << "queued behind the slow lookup";
    EXPECT_FALSE(fast.get().error);
    EXPECT_TRUE(upstream_.accept(1s));

    ASSERT_EQ(slow.wait_for(3s), std::future_status::ready);
    const auto given = slow.get();
    EXPECT_EQ(given.error, asio::error::timed_out);
    EXPECT_EQ(given.stage, "resolve");

    // Its late answer is dropped: no connection, no second call of the handler.
    letSlowGo();
    EXPECT_FALSE(upstream_.accept(300ms));
}

TEST_F(HostLookupTest, anUnknownNameFailsAtTheLookup) {
    auto outcome = connect("nowhere.test", 5s);
    ASSERT_EQ(outcome.wait_for(3s), std::future_status::ready);
    const auto given = outcome.get();
    EXPECT_EQ(given.error, asio::error::host_not_found);
    EXPECT_EQ(given.stage, "resolve");
}

TEST_F(HostLookupTest, aReleasedEndpointHearsNothingOfItsLookup) {
    auto outcome = connect("slow.test", 5s);
    core_.run([&] { endpoints_.front()->release(0ms); });
    letSlowGo();
    EXPECT_FALSE(upstream_.accept(300ms));
    // Dropping the handler uncalled breaks its promise; a call would have kept it.
    if (outcome.wait_for(0ms) == std::future_status::ready) {
        EXPECT_THROW(outcome.get(), std::future_error) << "the handler was called";
    }
}

TEST(SystemNameResolver, findsLocalhost) {
    ResolvedAddresses found;
    std::promise<std::pair<std::error_code, ResolvedAddresses>> promise;
    CoreThread core;
    std::shared_ptr<HostLookup> lookup;
    core.run([&] {
        lookup = HostLookup::start(core.io.get_executor(), "localhost", 110,
                                   [&](std::error_code error, ResolvedAddresses addresses) {
                                       promise.set_value({error, std::move(addresses)});
                                   });
    });
    auto result = promise.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    auto [error, addresses] = result.get();
    ASSERT_FALSE(error) << error.message();
    ASSERT_FALSE(addresses.empty());
    for (const auto& address : addresses) {
        EXPECT_TRUE(address.address().is_loopback()) << address;
        EXPECT_EQ(address.port(), 110);
    }
}

}  // namespace
}  // namespace postwick::net
