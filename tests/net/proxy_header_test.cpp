#include "net/proxy_header.h"

#include <gtest/gtest.h>

#include <string>

namespace postwick::net {
namespace {

using Status = ProxyHeader::Status;

std::string v2(unsigned char command, unsigned char family, std::string addresses) {
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += static_cast<char>(0x20 | command);
    header += static_cast<char>(family);
    header += static_cast<char>(addresses.size() >> 8);
    header += static_cast<char>(addresses.size() & 0xFF);
    return header + addresses;
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

struct Case {
    const char* name;
    std::string header;
    Status status;
    const char* source;  // "address port", or null for none
};

std::vector<Case> cases() {
    const std::string v4 = bytes({192, 0, 2, 7, 10, 0, 0, 1, 0xDB, 0xF4, 0, 110});
    std::string v6(16, '\0');
    v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = static_cast<char>(0xb8), v6[15] = 5;
    v6 += std::string(16, '\0') + bytes({0x04, 0x00, 0, 25});
    return {
        {"v1Tcp4", "PROXY TCP4 192.0.2.7 10.0.0.1 56308 110\r\n", Status::complete,
         "192.0.2.7 56308"},
        {"v1Tcp6", "PROXY TCP6 2001:db8::5 2001:db8::1 1024 25\r\n", Status::complete,
         "2001:db8::5 1024"},
        {"v1Unknown", "PROXY UNKNOWN\r\n", Status::complete, nullptr},
        {"v1UnknownWithAddresses", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", Status::complete,
         nullptr},
        {"v2Tcp4", v2(1, 0x11, v4), Status::complete, "192.0.2.7 56308"},
        {"v2Tcp6", v2(1, 0x21, v6), Status::complete, "2001:db8::5 1024"},
        {"v2Local", v2(0, 0x00, ""), Status::complete, nullptr},
        {"v2WithTlvs", v2(1, 0x11, v4 + bytes({0x04, 0, 3, 'a', 'b', 'c'})), Status::complete,
         "192.0.2.7 56308"},
        {"v2Unspecified", v2(1, 0x00, ""), Status::complete, nullptr},
        {"v1FamilyAndAddressDisagree", "PROXY TCP4 2001:db8::5 10.0.0.1 1 2\r\n", Status::invalid,
         nullptr},
        {"v1PortOutOfRange", "PROXY TCP4 192.0.2.7 10.0.0.1 65536 110\r\n", Status::invalid,
         nullptr},
        {"v1MissingField", "PROXY TCP4 192.0.2.7 10.0.0.1 56308\r\n", Status::invalid, nullptr},
        {"v1ExtraField", "PROXY TCP4 192.0.2.7 10.0.0.1 1 2 3\r\n", Status::invalid, nullptr},
        {"v1BareLineFeed", "PROXY TCP4 192.0.2.7 10.0.0.1 1 2\n", Status::invalid, nullptr},
        {"v1TooLong", "PROXY TCP4 " + std::string(120, '1') + "\r\n", Status::invalid, nullptr},
        {"v2WrongVersion",
         [] {
             auto h = v2(1, 0x11, std::string(12, '\0'));
             h[12] = 0x11;
             return h;
         }(),
         Status::invalid, nullptr},
        {"v2ShortAddresses", v2(1, 0x11, bytes({1, 2, 3})), Status::invalid, nullptr},
        {"v2TooLong", v2(1, 0x11, std::string(600, '\0')), Status::invalid, nullptr},
        {"aMailCommand", "USER ann\r\n", Status::invalid, nullptr},
        {"lowerCase", "proxy TCP4 192.0.2.7 10.0.0.1 1 2\r\n", Status::invalid, nullptr},
    };
}

class ProxyHeaderTest : public ::testing::TestWithParam<Case> {};

// Whole, with what the client sends after it, and cut at every offset: a header is only
// ever taken whole, and what follows it is never part of it.
TEST_P(ProxyHeaderTest, readsWholeAndWaitsWhileCut) {
    const auto& c = GetParam();
    const auto whole = parseProxyHeader(c.header + "EHLO client\r\n");
    EXPECT_EQ(whole.status, c.status);
    if (c.status == Status::complete) {
        EXPECT_EQ(whole.size, c.header.size());
        if (c.source) {
            ASSERT_TRUE(whole.source);
            EXPECT_EQ(
                whole.source->address().to_string() + " " + std::to_string(whole.source->port()),
                c.source);
        } else {
            EXPECT_FALSE(whole.source);
        }
        for (std::size_t cut = 0; cut < c.header.size(); ++cut)
            EXPECT_EQ(parseProxyHeader(c.header.substr(0, cut)).status, Status::incomplete) << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, ProxyHeaderTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace postwick::net
