// The lookup pool on its own, small, over a resolver the test holds and lets go of.
#include "net/lookup_pool.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "net/blocking_resolver.h"

namespace postwick::net {
namespace {

using namespace std::chrono_literals;

// What each ticket's answer was told, shared with the answers themselves so that one
// given after a test has gone touches nothing that is gone.
class Heard {
  public:
    LookupPool::Answer answer(int waiter) {
        return [state = state_, waiter](std::error_code error, const ResolvedAddresses& found) {
            std::lock_guard lock(state->mutex);
            state->times[waiter] += 1;
            state->errors[waiter] = error;
            state->found[waiter] = found;
            state->changed.notify_all();
        };
    }
    bool waitFor(int waiter, std::chrono::milliseconds bound = 5s) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, bound,
                                        [&] { return state_->times.contains(waiter); });
    }
    int times(int waiter) {
        std::lock_guard lock(state_->mutex);
        return state_->times.contains(waiter) ? state_->times.at(waiter) : 0;
    }
    std::optional<std::error_code> error(int waiter) {
        std::lock_guard lock(state_->mutex);
        if (!state_->errors.contains(waiter)) return std::nullopt;
        return state_->errors.at(waiter);
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<int, int> times;
        std::map<int, std::error_code> errors;
        std::map<int, ResolvedAddresses> found;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class LookupPoolTest : public ::testing::Test {
  protected:
    // Each case's pools leave no thread behind, so that the next case counts from here.
    void SetUp() override { threadsBefore_ = testing::threadCount(); }
    void TearDown() override {
        resolver_.releaseAll(hanging_);
        EXPECT_TRUE(testing::waitThreadsAtMost(threadsBefore_));
    }

    std::string hanging(const std::string& name) {
        hanging_.push_back(name + ".hang");
        return hanging_.back();
    }

    testing::BlockingResolver resolver_;
    std::vector<std::string> hanging_;
    Heard heard_;
    std::size_t threadsBefore_ = 0;
};

TEST_F(LookupPoolTest, threadsStartOnlyWhenNeededAndNeverBeyondTheSize) {
    const auto threadsBefore = threadsBefore_;
    LookupPool pool(3, resolver_.resolver());

    pool.ask("one.test", 110, heard_.answer(0));
    ASSERT_TRUE(heard_.waitFor(0));
    pool.ask("two.test", 110, heard_.answer(1));
    ASSERT_TRUE(heard_.waitFor(1));
    EXPECT_EQ(pool.counts().threadsStarted, 1u) << "an idle thread was there for the second";

    std::vector<LookupPool::Ticket> tickets;
    for (int i = 0; i < 10; ++i)
        tickets.push_back(pool.ask(hanging("h" + std::to_string(i)), 110, heard_.answer(10 + i)));
    ASSERT_TRUE(resolver_.waitInside(3));
    const auto counts = pool.counts();
    EXPECT_EQ(counts.threadsStarted, 3u);
    EXPECT_EQ(counts.resolving, 3u);
    EXPECT_EQ(counts.queued, 7u);
    EXPECT_EQ(testing::threadCount(), threadsBefore + 3);
    EXPECT_EQ(resolver_.inside(), 3u);
}

// With one thread the queue is plain to see: first come, first looked up; a lookup whose
// waiters have all gone leaves the queue and is never run, and the name asked for again is
// queued afresh at the back.
TEST_F(LookupPoolTest, queuedLookupsRunInOrderAndThoseWithNoWaitersNever) {
    LookupPool pool(1, resolver_.resolver());
    const auto first = hanging("first");
    pool.ask(first, 110, heard_.answer(0));
    ASSERT_TRUE(resolver_.waitInside(1));

    auto b1 = pool.ask("b.test", 110, heard_.answer(1));
    auto b2 = pool.ask("b.test", 110, heard_.answer(2));
    pool.ask("c.test", 110, heard_.answer(3));
    auto d = pool.ask("d.test", 110, heard_.answer(4));
    EXPECT_EQ(pool.counts().queued, 3u);
    b1.withdraw();
    EXPECT_EQ(pool.counts().queued, 3u) << "b still has a waiter";
    b2.withdraw();
    d.withdraw();
    EXPECT_EQ(pool.counts().queued, 1u);
    pool.ask("b.test", 110, heard_.answer(5));

    resolver_.release(first);
    ASSERT_TRUE(heard_.waitFor(5));
    EXPECT_EQ(resolver_.calls(), (std::vector<std::string>{first, "c.test", "b.test"}));
    for (int withdrawn : {1, 2, 4}) EXPECT_EQ(heard_.times(withdrawn), 0) << withdrawn;
    for (int answered : {0, 3, 5}) EXPECT_EQ(heard_.times(answered), 1) << answered;
}

// A lookup under way whose waiters all left goes on (it cannot be stopped); whoever asks
// for the name meanwhile joins it rather than start a second call.
TEST_F(LookupPoolTest, aCallUnderWayIsJoinedEvenWhenItsWaitersHaveLeft) {
    LookupPool pool(4, resolver_.resolver());
    const auto name = hanging("left");
    auto gone = pool.ask(name, 110, heard_.answer(0));
    ASSERT_TRUE(resolver_.waitInside(1));
    gone.withdraw();
    gone.withdraw();  // twice is harmless
    pool.ask(name, 110, heard_.answer(1));
    EXPECT_EQ(pool.counts().resolving, 1u);

    resolver_.release(name);
    ASSERT_TRUE(heard_.waitFor(1));
    EXPECT_EQ(resolver_.callsFor(name), 1u);
    EXPECT_EQ(heard_.times(0), 0);
    EXPECT_FALSE(*heard_.error(1));

    // Once answered, the name is looked up again: answers are not kept.
    pool.ask(name, 110, heard_.answer(2));
    ASSERT_TRUE(heard_.waitFor(2));
    EXPECT_EQ(resolver_.callsFor(name), 2u);
}

TEST_F(LookupPoolTest, aFailureReachesEveryWaiter) {
    LookupPool pool(2, resolver_.resolver());
    for (int i = 0; i < 5; ++i) pool.ask("unknown.test", 110, heard_.answer(i));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(heard_.waitFor(i)) << i;
        EXPECT_EQ(*heard_.error(i), asio::error::host_not_found) << i;
    }
}

// Ending the pool cannot wait for a thread stuck in a lookup. It ends the idle threads at
// once; the stuck one ends when its call returns, and nobody is answered after the end.
TEST_F(LookupPoolTest, endingThePoolLeavesNoThreadBehindAndAnswersNobody) {
    const auto threadsBefore = threadsBefore_;
    const auto stuck = hanging("stuck");
    const auto queued = hanging("queued");
    LookupPool::Ticket stuckTicket;
    {
        LookupPool pool(2, resolver_.resolver());
        pool.ask("idle.test", 110, heard_.answer(0));
        ASSERT_TRUE(heard_.waitFor(0));
        stuckTicket = pool.ask(stuck, 110, heard_.answer(1));
        pool.ask(hanging("stuck-too"), 110, heard_.answer(2));
        ASSERT_TRUE(resolver_.waitInside(2));
        pool.ask(queued, 110, heard_.answer(3));
        EXPECT_EQ(testing::threadCount(), threadsBefore + 2);
    }
    resolver_.releaseAll(hanging_);
    EXPECT_TRUE(testing::waitThreadsAtMost(threadsBefore));
    for (int waiter : {1, 2, 3}) EXPECT_EQ(heard_.times(waiter), 0) << waiter;
    EXPECT_EQ(resolver_.callsFor(queued), 0u);
    stuckTicket.withdraw();  // after the pool: harmless
}

}  // namespace
}  // namespace postwick::net
