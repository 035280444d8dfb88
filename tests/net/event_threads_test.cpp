#include "net/event_threads.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace postwick::net {
namespace {

// Pairs per loop over whole rounds: the core, which also accepts, a lighter share.
TEST(EventThreads, pairsGoRoundTheLoopsTheCoreTakingHalfAShare) {
    struct Case {
        std::size_t count;
        std::size_t core;     // of each round
        std::size_t further;  // of each round, for every further loop
    };
    for (const auto& c : {Case{1, 1, 0}, Case{2, 1, 2}, Case{4, 1, 2}}) {
        SCOPED_TRACE(c.count);
        asio::io_context core;
        EventThreads threads(core, c.count);
        ASSERT_EQ(threads.count(), c.count);
        const std::size_t round = c.core + c.further * (c.count - 1);
        std::map<asio::io_context*, std::size_t> taken;
        for (std::size_t i = 0; i < 10 * round; ++i) ++taken[&threads.next()];
        ASSERT_EQ(taken.size(), c.count);
        for (const auto& [loop, n] : taken) EXPECT_EQ(n, 10 * (loop == &core ? c.core : c.further));
    }
}

// Each further loop runs on a thread of its own, none of them the core's, until stop().
TEST(EventThreads, furtherLoopsRunOnThreadsOfTheirOwnUntilStopped) {
    asio::io_context core;
    EventThreads threads(core, 4);
    std::set<std::thread::id> seen;
    for (std::size_t i = 0; i < 7; ++i) {
        auto& loop = threads.next();
        if (&loop == &core) continue;
        std::promise<std::thread::id> ran;
        asio::post(loop, [&ran] { ran.set_value(std::this_thread::get_id()); });
        seen.insert(ran.get_future().get());
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen.contains(std::this_thread::get_id()));

    asio::io_context* further = &threads.next();
    while (further == &core) further = &threads.next();
    threads.stop();
    threads.stop();  // again: nothing to do
    EXPECT_TRUE(further->stopped());
    EXPECT_FALSE(core.stopped());  // the core's own loop is its owner's to end
}

}  // namespace
}  // namespace postwick::net
