#include "accounts/server_address.h"

#include <gtest/gtest.h>

namespace postwick::accounts {
namespace {

TEST(ServerField, NamesAHostAndMaybeAPort) {
    const struct {
        std::string_view field;
        ServerAddress expected;
    } cases[] = {
        {"mail.example.com", {"mail.example.com", 110}},
        {"Mail.Example.COM", {"Mail.Example.COM", 110}},  // case is the lookup's business
        {"mail.example.com:1110", {"mail.example.com", 1110}},
        {"192.0.2.7:995", {"192.0.2.7", 995}},
        {"host:1", {"host", 1}},
        {"host:65535", {"host", 65535}},
        {"host:00025", {"host", 25}},
        {"[2001:db8::1]:2525", {"2001:db8::1", 2525}},
        {"[::1]", {"::1", 110}},
        {"2001:db8::1", {"2001:db8::1", 110}},  // bare IPv6: every colon is the address's
        {"::1", {"::1", 110}},
        {"fe80::1%eth0", {"fe80::1%eth0", 110}},
        {" mail.example.com ", {" mail.example.com ", 110}},  // taken as it stands
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseServerField(c.field, 110), c.expected) << '"' << c.field << '"';
    }
    EXPECT_EQ(parseServerField("mail.example.com", 25), (ServerAddress{"mail.example.com", 25}));
}

TEST(ServerField, RejectsWhatNamesNoServer) {
    const std::string_view bad[] = {
        "",         ":25",       "[]",         "[]:25",  // no host
        "host:",    "host:0",    "host:65536", "host:99999999999999999999",
        "host:-1",  "host:+25",  "host:2 5",   "host: 25",
        "host:25 ", "host:0x19", "[::1]:",     "[::1]:0",
        "[::1]25",  "[::1]:x",   "[::1",  // bracket forms
    };
    for (const auto field : bad) {
        EXPECT_EQ(parseServerField(field, 25), std::nullopt) << '"' << field << '"';
    }
}

}  // namespace
}  // namespace postwick::accounts
