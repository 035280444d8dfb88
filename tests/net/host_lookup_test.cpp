// Server connections by name: a lookup that does not answer holds up nobody else.
#include "net/host_lookup.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "net/blocking_resolver.h"
#include "net/endpoint.h"
#include "support/loopback.h"

namespace postwick::net {
namespace {

using namespace std::chrono_literals;
using testing::CoreThread;
using testing::Upstream;

constexpr std::size_t poolThreads = HostLookup::poolThreads;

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

// What the handlers of direct lookups were told, by the lookup's index.
struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::size_t, std::pair<std::error_code, ResolvedAddresses>> given;

    bool waitFor(std::size_t n, std::chrono::milliseconds bound = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [&] { return given.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return given.size();
    }
};

// Names ending in ".hang" answer only when the test lets them go, "unknown.test" is not
// found, any other name is 127.0.0.1.
class HostLookupTest : public ::testing::Test {
  protected:
    void SetUp() override { previous_ = HostLookup::replaceResolver(resolver_.resolver()); }
    void TearDown() override {
        resolver_.releaseAll(hanging_);
        core_.run([&] {
            endpoints_.clear();
            for (auto& lookup : lookups_) lookup->cancel();
            lookups_.clear();
        });
        HostLookup::replaceResolver(previous_);
    }

    std::string hanging(const std::string& name) {
        hanging_.push_back(name + ".hang");
        return hanging_.back();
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

    // A lookup of its own, not through an endpoint; its index is that in lookups_.
    std::size_t lookUp(const std::string& host, std::uint16_t port = 110) {
        return core_.run([&] {
            const auto index = lookups_.size();
            lookups_.push_back(HostLookup::start(
                core_.io.get_executor(), host, port,
                [this, index](std::error_code error, ResolvedAddresses found) {
                    std::lock_guard lock(answers_.mutex);
                    EXPECT_TRUE(answers_.given.emplace(index, std::pair(error, found)).second)
                        << "lookup " << index << " answered twice";
                    answers_.changed.notify_all();
                }));
            return index;
        });
    }

    void cancel(std::size_t index) {
        core_.run([&] { lookups_.at(index)->cancel(); });
    }

    CoreThread core_;
    Upstream upstream_;
    NoEvents events_;
    testing::BlockingResolver resolver_;
    std::vector<std::string> hanging_;
    std::vector<std::shared_ptr<Endpoint>> endpoints_;
    std::vector<std::shared_ptr<HostLookup>> lookups_;
    Answers answers_;
    NameResolver previous_;
};

TEST_F(HostLookupTest, aLookupThatDoesNotAnswerHoldsUpNoOtherAndEndsAtItsBound) {
    auto slow = connect(hanging("slow"), 1500ms);
    auto fast = connect("fast.test", 5s);

    ASSERT_EQ(fast.wait_for(1s), std::future_status::ready) << "queued behind the slow lookup";
    EXPECT_FALSE(fast.get().error);
    EXPECT_TRUE(upstream_.accept(1s));

    ASSERT_EQ(slow.wait_for(3s), std::future_status::ready);
    const auto given = slow.get();
    EXPECT_EQ(given.error, asio::error::timed_out);
    EXPECT_EQ(given.stage, "resolve");

    // Its late answer is dropped: no connection, no second call of the handler.
    resolver_.release("slow.hang");
    EXPECT_FALSE(upstream_.accept(300ms));
}

TEST_F(HostLookupTest, anUnknownNameFailsAtTheLookup) {
    auto outcome = connect("unknown.test", 5s);
    ASSERT_EQ(outcome.wait_for(3s), std::future_status::ready);
    const auto given = outcome.get();
    EXPECT_EQ(given.error, asio::error::host_not_found);
    EXPECT_EQ(given.stage, "resolve");
}

TEST_F(HostLookupTest, aReleasedEndpointHearsNothingOfItsLookup) {
    auto outcome = connect(hanging("slow"), 5s);
    core_.run([&] { endpoints_.front()->release(0ms); });
    resolver_.release("slow.hang");
    EXPECT_FALSE(upstream_.accept(300ms));
    // Dropping the handler uncalled breaks its promise; a call would have kept it.
    if (outcome.wait_for(0ms) == std::future_status::ready) {
        EXPECT_THROW(outcome.get(), std::future_error) << "the handler was called";
    }
}

// However many ask, a name is looked up once at a time; late askers join the call under way.
TEST_F(HostLookupTest, waitersForOneNameShareOneCallAndAllGetItsAnswer) {
    const auto name = hanging("shared");
    const auto threadsBefore = testing::threadCount();
    for (int i = 0; i < 100; ++i) lookUp(name);
    ASSERT_TRUE(resolver_.waitInside(1));
    for (int i = 0; i < 100; ++i) lookUp(name);
    EXPECT_LE(testing::threadCount(), threadsBefore + 1);

    resolver_.release(name);
    ASSERT_TRUE(answers_.waitFor(200)) << answers_.count() << " of 200 answered";
    EXPECT_EQ(resolver_.callsFor(name), 1u);
    std::lock_guard lock(answers_.mutex);
    for (const auto& [index, answer] : answers_.given) {
        EXPECT_FALSE(answer.first) << index;
        ASSERT_EQ(answer.second.size(), 1u) << index;
        EXPECT_EQ(answer.second.front(),
                  asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 110));
    }
}

// The same name for another port is another lookup: the answer carries the port.
TEST_F(HostLookupTest, anotherPortIsAnotherLookup) {
    const auto name = hanging("ports");
    const auto pop = lookUp(name, 110);
    const auto smtp = lookUp(name, 25);
    ASSERT_TRUE(resolver_.waitInside(2));
    resolver_.release(name);
    ASSERT_TRUE(answers_.waitFor(2));
    std::lock_guard lock(answers_.mutex);
    ASSERT_EQ(answers_.given.at(pop).second.size(), 1u);
    EXPECT_EQ(answers_.given.at(pop).second.front().port(), 110);
    ASSERT_EQ(answers_.given.at(smtp).second.size(), 1u);
    EXPECT_EQ(answers_.given.at(smtp).second.front().port(), 25);
}

TEST_F(HostLookupTest, aCancelledWaiterHearsNothingWhileTheOthersGetTheAnswer) {
    const auto name = hanging("cancel");
    const auto first = lookUp(name);
    const auto cancelled = lookUp(name);
    const auto last = lookUp(name);
    ASSERT_TRUE(resolver_.waitInside(1));
    cancel(cancelled);
    resolver_.release(name);
    ASSERT_TRUE(answers_.waitFor(2));
    // The answer is posted to each waiter's executor; one more round there lets a late
    // one show.
    core_.run([] {});
    std::lock_guard lock(answers_.mutex);
    EXPECT_TRUE(answers_.given.contains(first));
    EXPECT_TRUE(answers_.given.contains(last));
    EXPECT_FALSE(answers_.given.contains(cancelled));
}

// Many hanging names: the threads stay at the pool's size, the names beyond it wait in the
// queue, and those whose waiters all gave up are never looked up at all.
TEST_F(HostLookupTest, hangingNamesTakeNoMoreThreadsThanThePoolAndAbandonedOnesAreNotRun) {
    constexpr std::size_t names = 40;
    const auto threadsBefore = testing::threadCount();
    for (std::size_t i = 0; i < names; ++i) {
        const auto name = hanging("n" + std::to_string(i));
        lookUp(name);
        lookUp(name);
    }
    ASSERT_TRUE(resolver_.waitInside(poolThreads));
    EXPECT_LE(testing::threadCount(), threadsBefore + poolThreads);
    EXPECT_LE(HostLookup::poolCounts().threadsStarted, poolThreads);

    for (std::size_t i = 0; i < lookups_.size(); ++i) cancel(i);
    resolver_.releaseAll(hanging_);
    // What was under way ends; nothing queued behind it is started.
    ASSERT_TRUE(resolver_.waitAllOut());
    const auto unknown = lookUp("unknown.test");
    ASSERT_TRUE(answers_.waitFor(1));
    EXPECT_EQ(resolver_.calls().size(), poolThreads + 1);
    EXPECT_EQ(answers_.count(), 1u) << "a cancelled lookup was answered";
    std::lock_guard lock(answers_.mutex);
    EXPECT_EQ(answers_.given.at(unknown).first, asio::error::host_not_found);
}

// With every thread in a lookup that hangs, the rest wait in the queue and end at their own
// bound; an address needs no lookup and connects at once; once the threads are free, names
// are looked up again.
TEST_F(HostLookupTest, whenEveryThreadHangsOthersWaitUntilTheirBound) {
    for (std::size_t i = 0; i < poolThreads; ++i) lookUp(hanging("busy" + std::to_string(i)));
    ASSERT_TRUE(resolver_.waitInside(poolThreads));
    const auto threadsBusy = testing::threadCount();

    std::vector<std::future<Outcome>> queued;
    for (int i = 0; i < 20; ++i)
        queued.push_back(connect("queued" + std::to_string(i) + ".test", 200ms));
    auto byAddress = connect("127.0.0.1", 5s);
    ASSERT_EQ(byAddress.wait_for(1s), std::future_status::ready);
    EXPECT_FALSE(byAddress.get().error);
    for (auto& outcome : queued) {
        ASSERT_EQ(outcome.wait_for(3s), std::future_status::ready);
        const auto given = outcome.get();
        EXPECT_EQ(given.error, asio::error::timed_out);
        EXPECT_EQ(given.stage, "resolve");
    }
    EXPECT_EQ(testing::threadCount(), threadsBusy);

    resolver_.releaseAll(hanging_);
    auto later = connect("later.test", 5s);
    ASSERT_EQ(later.wait_for(3s), std::future_status::ready);
    EXPECT_FALSE(later.get().error);
    for (const auto& call : resolver_.calls())
        EXPECT_FALSE(call.starts_with("queued")) << call << " was looked up after its bound";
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
