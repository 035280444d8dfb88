// The relays over the real accounts file while the process is out of descriptors: a
// lookup that cannot read the file is a temporary failure for the client, never "no such
// account".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/account_directory.h"
#include "accounts/scratch_dir.h"
#include "fake_pair.h"
#include "relay/imap_relay.h"
#include "relay/pop3_relay.h"
#include "relay/smtp_relay.h"
#include "support/descriptors.h"

namespace postwick::relay {
namespace {

using testing::DescriptorsExhausted;
using testing::FakePair;

constexpr std::string_view alice = "alice\tpop.a\tsmtp.a\talice@x\timap.a\n";
constexpr std::string_view aliceMoved = "alice\tpop.b\tsmtp.b\talice@x\timap.b\n";

struct Accounts {
    accounts::ScratchDir dir;
    std::filesystem::path file = dir.write("accounts.txt", alice);
    std::vector<std::string> problems;
    accounts::AccountsFile directory{file,
                                     [this](std::string_view p) { problems.emplace_back(p); }};
};

bool endsWith(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail.data(), tail.size()) == 0;
}

bool lastReplyStartsWith(const std::string& text, std::string_view start) {
    const auto end = text.rfind("\r\n", text.size() - 3);
    const auto last = end == std::string::npos ? text : text.substr(end + 2);
    return last.starts_with(start) && endsWith(last, "\r\n");
}

TEST(AccountsUnavailable, Pop3ClientIsToldToTryAgain) {
    if (!testing::descriptorsMayRunOut) GTEST_SKIP() << "not under the sanitizers";
    Accounts accounts;
    FakePair pair;
    Pop3Relay relay(pair, accounts.directory);
    relay.clientAccepted();
    {
        DescriptorsExhausted exhausted;
        ASSERT_TRUE(exhausted.exhausted());
        relay.clientData("USER alice\r\n");
    }
    EXPECT_TRUE(lastReplyStartsWith(pair.toClient, "-ERR [SYS/TEMP] ")) << pair.toClient;
    EXPECT_TRUE(pair.ended);
    EXPECT_TRUE(pair.connects.empty());
    EXPECT_FALSE(accounts.problems.empty());  // and standard error hears of it

    FakePair again;
    Pop3Relay next(again, accounts.directory);
    next.clientAccepted();
    next.clientData("USER alice\r\n");
    EXPECT_EQ(again.connects, (decltype(again.connects){{"pop.a", 110}}));
}

TEST(AccountsUnavailable, Pop3LookupAfterTheDial) {
    if (!testing::descriptorsMayRunOut) GTEST_SKIP() << "not under the sanitizers";
    Accounts accounts;
    FakePair pair;
    pair.dialAtOnce = false;
    Pop3Relay relay(pair, accounts.directory);
    relay.clientAccepted();
    relay.clientData("USER alice\r\n");
    ASSERT_FALSE(pair.ended);
    // The file is replaced during the dial, and must be read again just when it cannot.
    std::filesystem::rename(accounts.dir.write("accounts.new", aliceMoved), accounts.file);
    {
        DescriptorsExhausted exhausted;
        pair.finishDial();
    }
    EXPECT_TRUE(lastReplyStartsWith(pair.toClient, "-ERR [SYS/TEMP] ")) << pair.toClient;
    EXPECT_TRUE(pair.connects.empty());
}

TEST(AccountsUnavailable, SmtpClientIsToldToTryAgainOnEveryRoute) {
    if (!testing::descriptorsMayRunOut) GTEST_SKIP() << "not under the sanitizers";
    const struct {
        const char* what;
        std::string commands;
    } routes[] = {
        {"sender", "MAIL FROM:<alice@x>\r\n"},
        {"login", "AUTH LOGIN YWxpY2U=\r\n"},
        {"plain", "AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n"},  // "\0alice\0secret"
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.what);
        Accounts accounts;
        FakePair pair;
        SmtpRelay relay(pair, accounts.directory);
        relay.clientAccepted();
        {
            DescriptorsExhausted exhausted;
            relay.clientData(route.commands);
        }
        EXPECT_TRUE(lastReplyStartsWith(pair.toClient, "451 4.3.0 ")) << pair.toClient;
        EXPECT_EQ(pair.dials, 0);
        EXPECT_FALSE(accounts.problems.empty());
        // The client may try again at once, and then gets through.
        relay.clientData(route.commands);
        EXPECT_EQ(pair.dials, 1) << pair.toClient;
        EXPECT_EQ(pair.connects.size(), 1u);
    }
}

TEST(AccountsUnavailable, ImapClientIsToldToTryAgainAndMay) {
    if (!testing::descriptorsMayRunOut) GTEST_SKIP() << "not under the sanitizers";
    Accounts accounts;
    FakePair pair;
    ImapRelay relay(pair, accounts.directory);
    relay.clientAccepted();
    {
        DescriptorsExhausted exhausted;
        ASSERT_TRUE(exhausted.exhausted());
        relay.clientData("a1 LOGIN alice pw\r\n");
    }
    EXPECT_TRUE(lastReplyStartsWith(pair.toClient, "a1 NO [UNAVAILABLE] ")) << pair.toClient;
    EXPECT_TRUE(pair.unknown.empty());
    EXPECT_EQ(pair.dials, 0);
    EXPECT_FALSE(accounts.problems.empty());
    relay.clientData("a2 LOGIN alice pw\r\n");
    EXPECT_EQ(pair.connects, (decltype(pair.connects){{"imap.a", 143}}));
}

}  // namespace
}  // namespace postwick::relay
