// Whom the per-address limits count as one client: an IPv4 address, or an IPv6 network.
#include "net/client_limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace postwick::net {
namespace {

asio::ip::address address(const std::string& text) {
    return asio::ip::make_address(text);
}

struct SameClient {
    std::string first;
    std::string second;
    bool same;
};

// With one connection of the first address unidentified, the second is turned away
// exactly when both are the same client.
void expectCountedAs(ClientLimits& limits, const SameClient& row) {
    SCOPED_TRACE(row.first + " and " + row.second);
    const auto first = limits.admit(address(row.first));
    ASSERT_TRUE(first);
    EXPECT_EQ(limits.unidentified(address(row.second)), row.same ? 1u : 0u);
    EXPECT_EQ(limits.connections(address(row.second)), row.same ? 1u : 0u);
    EXPECT_EQ(limits.admit(address(row.second)).has_value(), !row.same);
}

// One host may take as many addresses of its /64 as it likes, so by default a /64 is one
// client; IPv4 addresses, also as a dual-stack listener sees them, stay one client each.
TEST(ClientLimits, anIpv6SlashSixtyFourIsOneClientAndIpv4StaysPerAddress) {
    const std::vector<SameClient> rows = {
        {"2001:db8:1:2::1", "2001:db8:1:2::1", true},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"fd00:1:2:3:a::1", "fd00:1:2:3:b::2", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"2001:db8:1:2::1", "2002:db8:1:2::1", false},
        {"::1", "::2", true},
        {"192.168.1.1", "192.168.1.1", true},
        {"192.168.1.1", "192.168.1.2", false},
        {"::ffff:192.168.1.1", "192.168.1.1", true},
        {"::ffff:192.168.1.1", "::ffff:192.168.1.2", false},
        // Link-local networks of two links are two networks.
        {"fe80::1%1", "fe80::2%1", true},
        {"fe80::1%1", "fe80::1%2", false},
    };
    for (const auto& row : rows) {
        ClientLimits limits(/*maxPerAddress=*/8, /*maxUnidentified=*/1);
        expectCountedAs(limits, row);
    }
}

TEST(ClientLimits, theIpv6PrefixDecidesTheNetwork) {
    struct Row {
        unsigned prefix;
        SameClient clients;
    };
    const std::vector<Row> rows = {
        {128, {"2001:db8::1", "2001:db8::1", true}},
        {128, {"2001:db8::1", "2001:db8::2", false}},
        {56, {"2001:db8:1:200::1", "2001:db8:1:2ff::1", true}},
        {56, {"2001:db8:1:200::1", "2001:db8:1:300::1", false}},
        // A prefix within a byte: 0x0008 and 0x000f share their first 13 bits, 0x0010 not.
        {61, {"2001:db8:0:8::1", "2001:db8:0:f::1", true}},
        {61, {"2001:db8:0:8::1", "2001:db8:0:10::1", false}},
        {1, {"::1", "7fff::1", true}},
        {1, {"::1", "8000::1", false}},
        {0, {"2001:db8::1", "fd00::1", true}},
        {0, {"192.168.1.1", "192.168.1.2", false}},
        {0, {"::ffff:10.0.0.1", "::ffff:10.0.0.2", false}},
        {0, {"::ffff:10.0.0.1", "2001:db8::1", false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("/" + std::to_string(row.prefix));
        ClientLimits limits(/*maxPerAddress=*/8, /*maxUnidentified=*/1, row.prefix);
        expectCountedAs(limits, row.clients);
    }
}

// Both limits count the network, and a connection that ends gives its network's slot back.
TEST(ClientLimits, everyAddressOfANetworkSharesItsSlots) {
    ClientLimits limits(/*maxPerAddress=*/2, /*maxUnidentified=*/10);
    auto first = limits.admit(address("2001:db8::1"));
    ASSERT_TRUE(first);
    first->identified();
    std::optional<ClientLimits::Ticket> second = limits.admit(address("2001:db8::2"));
    ASSERT_TRUE(second);
    EXPECT_EQ(limits.unidentified(address("2001:db8::99")), 1u);
    EXPECT_FALSE(limits.admit(address("2001:db8::3")));
    EXPECT_TRUE(limits.admit(address("2001:db8:0:1::3")));  // another /64
    second.reset();
    EXPECT_EQ(limits.connections(address("2001:db8::2")), 1u);
    EXPECT_TRUE(limits.admit(address("2001:db8::3")));
}

}  // namespace
}  // namespace postwick::net
