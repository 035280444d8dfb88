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
        EXPECT_EQ(parseServerField(c.field, MailProtocol::pop3), c.expected)
            << '"' << c.field << '"';
    }
    EXPECT_EQ(parseServerField("mail.example.com", MailProtocol::smtp),
              (ServerAddress{"mail.example.com", 25}));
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
        const auto parsed = readServerField(field, MailProtocol::smtp);
        EXPECT_EQ(parsed.address, std::nullopt) << '"' << field << '"';
        EXPECT_EQ(parsed.problem.empty(), field.empty()) << '"' << field << '"';
    }
}

TEST(ServerField, UrlFormsAskForTls) {
    using enum Security;
    const struct {
        std::string_view field;
        MailProtocol protocol;
        ServerAddress expected;
    } cases[] = {
        {"pop3s://pop.example.net", MailProtocol::pop3, {"pop.example.net", 995, implicitTls}},
        {"POP3S://pop.example.net:9950/",
         MailProtocol::pop3,
         {"pop.example.net", 9950, implicitTls}},
        {"pop3+starttls://pop.example.net", MailProtocol::pop3, {"pop.example.net", 110, startTls}},
        {"pop3+starttls://[2001:db8::5]:1110", MailProtocol::pop3, {"2001:db8::5", 1110, startTls}},
        {"pop3://pop.example.net", MailProtocol::pop3, {"pop.example.net", 110, plain}},
        {"smtps://smtp.example.net", MailProtocol::smtp, {"smtp.example.net", 465, implicitTls}},
        {"smtp+starttls://smtp.example.net",
         MailProtocol::smtp,
         {"smtp.example.net", 587, startTls}},
        {"smtp+starttls://[::1]", MailProtocol::smtp, {"::1", 587, startTls}},
        {"smtp+starttls://127.0.0.1:2587", MailProtocol::smtp, {"127.0.0.1", 2587, startTls}},
        {"imap.example.net", MailProtocol::imap, {"imap.example.net", 143, plain}},
        {"imap.example.net:1143", MailProtocol::imap, {"imap.example.net", 1143, plain}},
        {"[2001:db8::9]:1143", MailProtocol::imap, {"2001:db8::9", 1143, plain}},
        {"imap://imap.example.net", MailProtocol::imap, {"imap.example.net", 143, plain}},
        {"IMAPS://imap.example.net", MailProtocol::imap, {"imap.example.net", 993, implicitTls}},
        {"imaps://[::1]:9993/", MailProtocol::imap, {"::1", 9993, implicitTls}},
        {"imap+starttls://imap.example.net",
         MailProtocol::imap,
         {"imap.example.net", 143, startTls}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseServerField(c.field, c.protocol), c.expected) << c.field;
}

TEST(ServerField, AnUnknownOrForeignSchemeFindsNothingAndSaysWhy) {
    const struct {
        std::string_view field;
        MailProtocol protocol;
    } cases[] = {
        {"imaps://mail.example.net", MailProtocol::pop3},
        {"imap+starttls://mail.example.net", MailProtocol::smtp},
        {"pop3s://mail.example.net", MailProtocol::imap},
        {"smtps://mail.example.net", MailProtocol::pop3},  // a scheme of the other protocol
        {"pop3s://mail.example.net", MailProtocol::smtp},
        {"://mail.example.net", MailProtocol::smtp},
    };
    for (const auto& c : cases) {
        const auto parsed = readServerField(c.field, c.protocol);
        EXPECT_EQ(parsed.address, std::nullopt) << c.field;
        EXPECT_NE(parsed.problem.find("scheme"), std::string::npos) << parsed.problem;
    }
    for (std::string_view field : {"pop3s://", "pop3s://host:0", "pop3s://host/inbox"}) {
        const auto parsed = readServerField(field, MailProtocol::pop3);
        EXPECT_EQ(parsed.address, std::nullopt) << field;
        EXPECT_NE(parsed.problem.find("names no host"), std::string::npos) << parsed.problem;
    }
}

}  // namespace
}  // namespace postwick::accounts
