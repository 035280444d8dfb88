#include "net/access_policy.h"

#include <gtest/gtest.h>

namespace postwick::net {
namespace {

bool admitted(const AccessPolicy& policy, const char* address) {
    return policy.admits(asio::ip::make_address(address));
}

TEST(AccessPolicy, defaultAdmitsOnlyLocalAndPrivateNetworks) {
    const auto policy = AccessPolicy::privateNetworks();
    struct Case {
        const char* address;
        bool admitted;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"::1", true},
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"172.15.255.255", false},
        {"192.168.4.20", true},
        {"192.169.0.1", false},
        {"169.254.10.10", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"fd12:3456::1", true},
        {"fc00::1", true},
        {"8.8.8.8", false},
        {"2001:db8::1", false},
        {"::ffff:192.168.1.5", true},  // IPv4-mapped, as a dual-stack listener sees IPv4
        {"::ffff:8.8.8.8", false},
        {"0.0.0.0", false},
        {"::", false},
    };
    for (const auto& c : cases) EXPECT_EQ(admitted(policy, c.address), c.admitted) << c.address;
}

TEST(AccessPolicy, allowAddsRanges) {
    auto policy = AccessPolicy::privateNetworks();
    policy.allow(*parseAddressRange("203.0.113.0/24"));
    policy.allow(*parseAddressRange("2001:db8::/32"));
    EXPECT_TRUE(admitted(policy, "203.0.113.77"));
    EXPECT_TRUE(admitted(policy, "::ffff:203.0.113.77"));
    EXPECT_FALSE(admitted(policy, "203.0.114.1"));
    EXPECT_TRUE(admitted(policy, "2001:db8:ffff::1"));
    EXPECT_FALSE(admitted(policy, "2001:db9::1"));

    AccessPolicy everyone;
    everyone.allow(*parseAddressRange("0.0.0.0/0"));
    everyone.allow(*parseAddressRange("::/0"));
    for (const char* address : {"8.8.8.8", "2001:db8::1", "::ffff:1.2.3.4", "10.0.0.1"})
        EXPECT_TRUE(admitted(everyone, address)) << address;
}

TEST(AccessPolicy, parsesRangesStrictly) {
    const auto single = parseAddressRange("198.51.100.7");
    ASSERT_TRUE(single);
    EXPECT_EQ(single->prefixLength, 32u);

    const auto mapped = parseAddressRange("::ffff:10.0.0.0/104");
    ASSERT_TRUE(mapped);
    EXPECT_TRUE(mapped->network.is_v4());
    EXPECT_EQ(mapped->prefixLength, 8u);

    for (const char* bad : {"", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.1/8", "10.0.0.0/8x",
                            "10.0.0.0/-1", "example.org/8", "fe80::1/10",
                            // Forms that some systems' parsers take: a port, short, octal, hex.
                            "10.0.0.1:25", "[2001:db8::1]:25", "10.1", "010.0.0.0/8",
                            "0x0a.0.0.0/8", "::ffff:010.0.0.1"})
        EXPECT_FALSE(parseAddressRange(bad)) << bad;
}

}  // namespace
}  // namespace postwick::net
