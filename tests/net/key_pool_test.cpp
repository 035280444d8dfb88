#include "net/key_pool.h"

#include <gtest/gtest.h>

namespace postwick::net {
namespace {

TEST(KeyPool, handsOutTheSmallestFreeKey) {
    KeyPool keys;
    EXPECT_EQ(keys.acquire(), 1);
    EXPECT_EQ(keys.acquire(), 2);
    EXPECT_EQ(keys.acquire(), 3);
    keys.release(2);
    keys.release(1);
    EXPECT_EQ(keys.acquire(), 1);
    EXPECT_EQ(keys.acquire(), 2);
    EXPECT_EQ(keys.acquire(), 4);
    EXPECT_EQ(keys.inUse(), 4u);
}

TEST(KeyPool, releasingTheTopKeysKeepsOrder) {
    KeyPool keys;
    for (int i = 0; i < 5; ++i) keys.acquire();
    keys.release(3);
    keys.release(5);
    keys.release(4);  // 3, 4 and 5 are all free now
    EXPECT_EQ(keys.inUse(), 2u);
    EXPECT_EQ(keys.acquire(), 3);
    EXPECT_EQ(keys.acquire(), 4);
}

TEST(KeyPool, runsOutAtTheBoundAndRecovers) {
    KeyPool keys;
    for (int i = 1; i <= KeyPool::maxKey; ++i) ASSERT_EQ(keys.acquire(), i);
    EXPECT_EQ(keys.acquire(), std::nullopt);
    keys.release(12345);
    EXPECT_EQ(keys.acquire(), 12345);
    EXPECT_EQ(keys.acquire(), std::nullopt);
    keys.release(KeyPool::maxKey);
    EXPECT_EQ(keys.acquire(), KeyPool::maxKey);
}

TEST(KeyPool, ignoresKeysItNeverGaveOut) {
    KeyPool keys(3);
    keys.release(0);
    keys.release(-7);
    keys.release(2);  // not handed out yet
    EXPECT_EQ(keys.acquire(), 1);
    EXPECT_EQ(keys.acquire(), 2);
    EXPECT_EQ(keys.acquire(), 3);
    EXPECT_EQ(keys.acquire(), std::nullopt);
}

}  // namespace
}  // namespace postwick::net
