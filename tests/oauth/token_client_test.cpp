// The token client against the real authorisation server: refresh once for many
// callers, rotation, withdrawn consent, a provider that does not answer.
#include "oauth/token_client.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/scratch_dir.h"
#include "oauth/local_password.h"
#include "oauth/machine_key.h"
#include "oauth_fixture.h"

namespace postwick::oauth {
namespace {

using namespace std::chrono_literals;

OAuthFixture* provider = nullptr;

class TokenClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { provider = new OAuthFixture; }
    static void TearDownTestSuite() {
        delete provider;
        provider = nullptr;
    }

    // An account whose store holds a fresh consent of `user`, under local password "pw".
    TokenAccount account(const std::string& user, std::string& refreshToken) {
        refreshToken = provider->consent(user);
        TokenAccount account{user, provider->tokenEndpoint, "mail-app", "",
                             tokenFileOf(dir.path(), user)};
        writeStore(account.storeFile, user, hashLocalPassword("pw"), newStoreKey("pw"),
                   refreshToken);
        return account;
    }

    std::string storedRefreshToken(const TokenAccount& account) {
        const auto read = readStore(account.storeFile);
        return openRefreshToken(read.file, storeKeyOf(read.file, "pw")).value_or("");
    }

    static AccessToken wait(TokenClient& client, const TokenAccount& account,
                            const std::string& password) {
        std::promise<AccessToken> answer;
        client.accessToken(account, password, [&](AccessToken got) { answer.set_value(got); });
        return answer.get_future().get();
    }

    accounts::ScratchDir dir;
};

TEST_F(TokenClientTest, TwentyCallersOnFourThreadsMakeOneRefresh) {
    std::string refresh;
    const auto alice = account("alice", refresh);
    std::atomic<std::chrono::system_clock::duration> offset{};
    TokenClient client(20s, [&] { return std::chrono::system_clock::now() + offset.load(); });
    const auto before = provider->refreshRequests();

    std::mutex mutex;
    std::vector<AccessToken> answers;
    std::promise<void> all;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                client.accessToken(alice, "pw", [&](AccessToken got) {
                    std::lock_guard lock(mutex);
                    answers.push_back(std::move(got));
                    if (answers.size() == 20) all.set_value();
                });
        });
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);

    EXPECT_EQ(provider->refreshRequests() - before, 1u);
    for (const auto& answer : answers) {
        ASSERT_EQ(answer.outcome, TokenOutcome::ok) << answer.message;
        EXPECT_EQ(answer.token, answers.front().token);
    }
    const auto seen = provider->ask("introspect " + answers.front().token);
    EXPECT_EQ(seen.value("active", false), true);
    EXPECT_EQ(seen.value("username", ""), "alice");

    // Expired between two logins (the server's tokens last 10 minutes): refreshed again,
    // once; within the minute before expiry counts as expired.
    offset = std::chrono::duration_cast<std::chrono::system_clock::duration>(9min + 30s);
    const auto later = wait(client, alice, "pw");
    ASSERT_EQ(later.outcome, TokenOutcome::ok) << later.message;
    EXPECT_NE(later.token, answers.front().token);
    EXPECT_EQ(wait(client, alice, "pw").token, later.token);
    EXPECT_EQ(provider->refreshRequests() - before, 2u);
}

TEST_F(TokenClientTest, ARotatedRefreshTokenIsOnDiskBeforeItsTokenIsUsed) {
    std::string old;
    const auto alice = account("alice", old);
    TokenClient client(20s);
    std::string onDiskAtCallback;
    std::promise<AccessToken> answer;
    client.accessToken(alice, "pw", [&](AccessToken got) {
        onDiskAtCallback = storedRefreshToken(alice);
        answer.set_value(got);
    });
    const auto got = answer.get_future().get();
    ASSERT_EQ(got.outcome, TokenOutcome::ok) << got.message;
    EXPECT_FALSE(onDiskAtCallback.empty());
    EXPECT_NE(onDiskAtCallback, old);
    // The new one first: the provider takes a spent token's use for theft and ends the grant.
    EXPECT_EQ(provider->ask("refresh " + onDiskAtCallback).value("status", 0), 200);
    EXPECT_EQ(provider->ask("refresh " + old).value("error", ""), "invalid_grant");
}

TEST_F(TokenClientTest, ConsentGivenAnewWhileRunningIsNotOverwrittenByTheOldOne) {
    std::string old;
    const auto alice = account("alice", old);
    std::atomic<std::chrono::system_clock::duration> offset{};
    TokenClient client(20s, [&] { return std::chrono::system_clock::now() + offset.load(); });
    ASSERT_EQ(wait(client, alice, "pw").outcome, TokenOutcome::ok);

    // postwick --authorize alice again, with another local password.
    const auto fresh = provider->consent("alice");
    writeStore(alice.storeFile, "alice", hashLocalPassword("pw2"), newStoreKey("pw2"), fresh);
    offset = std::chrono::duration_cast<std::chrono::system_clock::duration>(20min);
    EXPECT_EQ(wait(client, alice, "pw").outcome, TokenOutcome::wrongPassword);
    const auto answer = wait(client, alice, "pw2");
    ASSERT_EQ(answer.outcome, TokenOutcome::ok) << answer.message;
    const auto read = readStore(alice.storeFile);
    EXPECT_TRUE(localPasswordMatches("pw2", read.file.passwordHash));
    const auto stored = openRefreshToken(read.file, storeKeyOf(read.file, "pw2"));
    ASSERT_TRUE(stored);
    EXPECT_NE(*stored, fresh);  // rotated from the new consent's token
    EXPECT_EQ(provider->ask("refresh " + *stored).value("status", 0), 200);
}

TEST_F(TokenClientTest, WithdrawnConsentIsInvalidGrantForThatAccountAlone) {
    std::string aliceRefresh, bobRefresh;
    const auto alice = account("alice", aliceRefresh);
    const auto bob = account("bob", bobRefresh);
    provider->ask("revoke " + aliceRefresh);
    TokenClient client(20s);
    const auto refused = wait(client, alice, "pw");
    EXPECT_EQ(refused.outcome, TokenOutcome::consentNeeded);
    EXPECT_NE(refused.message.find("invalid_grant"), std::string::npos) << refused.message;
    EXPECT_NE(refused.message.find("postwick --authorize alice"), std::string::npos);
    EXPECT_EQ(wait(client, bob, "pw").outcome, TokenOutcome::ok);
}

TEST_F(TokenClientTest, WrongPasswordOrDamagedStoreAsksNothingOfTheProvider) {
    std::string refresh;
    const auto alice = account("alice", refresh);
    std::string bobRefresh;
    auto bob = account("bob", bobRefresh);
    dir.write(bob.storeFile.filename().string(), "postwick oauth2 token store 1\naccount bob\n");
    TokenClient client(20s);
    const auto before = provider->refreshRequests();
    EXPECT_EQ(wait(client, alice, "pW").outcome, TokenOutcome::wrongPassword);
    const auto damaged = wait(client, bob, "pw");
    EXPECT_EQ(damaged.outcome, TokenOutcome::consentNeeded);
    EXPECT_NE(damaged.message.find("damaged"), std::string::npos) << damaged.message;
    EXPECT_EQ(provider->refreshRequests(), before);
    // The right one still works after a wrong one; the damaged store hurt no other.
    EXPECT_EQ(wait(client, alice, "pw").outcome, TokenOutcome::ok);
    EXPECT_EQ(wait(client, alice, "pW").outcome, TokenOutcome::wrongPassword);
}

TEST_F(TokenClientTest, AProviderThatDoesNotAnswerIsWaitedForOnlyUpToTheTimeout) {
    std::string refresh;
    const auto alice = account("alice", refresh);
    TokenClient client(1500ms);
    provider->ask("pause");
    const auto start = std::chrono::steady_clock::now();
    const auto answer = wait(client, alice, "pw");
    const auto waited = std::chrono::steady_clock::now() - start;
    provider->ask("resume");
    EXPECT_EQ(answer.outcome, TokenOutcome::unreachable) << answer.message;
    EXPECT_GE(waited, 1400ms);
    EXPECT_LT(waited, 4s);
}

TEST_F(TokenClientTest, NoProviderAtAllIsUnreachable) {
    std::string refresh;
    auto alice = account("alice", refresh);
    alice.tokenEndpoint = "http://127.0.0.1:1/token";
    TokenClient client(5s);
    const auto answer = wait(client, alice, "pw");
    EXPECT_EQ(answer.outcome, TokenOutcome::unreachable);
    EXPECT_NE(answer.message.find("cannot be reached"), std::string::npos) << answer.message;
}

MachineKey machineKeyOf(char fill) {
    MachineKey key;
    key.bytes.fill(static_cast<unsigned char>(fill));
    return key;
}

// A copier's account: its store keyed by the machine key, no local password.
class DeviceTokenTest : public TokenClientTest {
  protected:
    TokenAccount device(const std::string& user, std::string& refreshToken) {
        refreshToken = provider->consent(user);
        TokenAccount account{user, provider->tokenEndpoint, "mail-app", "",
                             tokenFileOf(dir.path(), user)};
        writeStore(account.storeFile, user, "", machineStoreKey(machine), refreshToken);
        return account;
    }
    std::string storedDeviceToken(const TokenAccount& account) {
        const auto read = readStore(account.storeFile);
        return openRefreshToken(read.file, storeKeyOf(read.file, machine)).value_or("");
    }
    static AccessToken waitDevice(TokenClient& client, const TokenAccount& account) {
        std::promise<AccessToken> answer;
        client.deviceAccessToken(account, [&](AccessToken got) { answer.set_value(got); });
        return answer.get_future().get();
    }
    const MachineKey machine = machineKeyOf('m');
};

TEST_F(DeviceTokenTest, TwentySendersOnFourThreadsMakeOneRefreshSavedBeforeUse) {
    std::string old;
    const auto scanner = device("scanner", old);
    TokenClient client(20s);
    client.setMachineKey(machine);
    const auto before = provider->refreshRequests();

    std::mutex mutex;
    std::vector<AccessToken> answers;
    std::vector<std::string> onDisk;
    std::promise<void> all;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                client.deviceAccessToken(scanner, [&](AccessToken got) {
                    const auto stored = storedDeviceToken(scanner);
                    std::lock_guard lock(mutex);
                    answers.push_back(std::move(got));
                    onDisk.push_back(stored);
                    if (answers.size() == 20) all.set_value();
                });
        });
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);

    EXPECT_EQ(provider->refreshRequests() - before, 1u);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(answers[i].outcome, TokenOutcome::ok) << answers[i].message;
        EXPECT_EQ(answers[i].token, answers.front().token);
        EXPECT_NE(onDisk[i], old);
    }
    const auto seen = provider->ask("introspect " + answers.front().token);
    EXPECT_EQ(seen.value("active", false), true);
    EXPECT_EQ(seen.value("username", ""), "scanner");
    EXPECT_EQ(provider->ask("refresh " + onDisk.front()).value("status", 0), 200);
    EXPECT_EQ(provider->ask("refresh " + old).value("error", ""), "invalid_grant");
}

TEST_F(DeviceTokenTest, WithoutTheMachineKeyOrItsStoreNothingGoesToTheProvider) {
    std::string refresh, aliceRefresh;
    const auto scanner = device("scanner", refresh);
    const auto alice = account("alice", aliceRefresh);
    const auto before = provider->refreshRequests();
    {
        TokenClient client(20s);
        const auto keyless = waitDevice(client, scanner);
        EXPECT_EQ(keyless.outcome, TokenOutcome::refused);
        EXPECT_NE(keyless.message.find("scanner: no machine key"), std::string::npos)
            << keyless.message;
    }
    TokenClient client(20s);
    client.setMachineKey(machineKeyOf('x'));
    const auto otherKey = waitDevice(client, scanner);
    EXPECT_EQ(otherKey.outcome, TokenOutcome::consentNeeded);
    EXPECT_NE(otherKey.message.find("does not open with the machine key"), std::string::npos)
        << otherKey.message;
    client.setMachineKey(machine);
    // A password's store is not a device's, and a device's takes no password.
    const auto passwordStore = waitDevice(client, alice);
    EXPECT_EQ(passwordStore.outcome, TokenOutcome::consentNeeded);
    EXPECT_NE(passwordStore.message.find("alice: not an account for devices"), std::string::npos)
        << passwordStore.message;
    const auto withPassword = wait(client, scanner, "pw");
    EXPECT_EQ(withPassword.outcome, TokenOutcome::wrongPassword);
    EXPECT_NE(withPassword.message.find("scanner: serves devices only"), std::string::npos)
        << withPassword.message;
    EXPECT_EQ(provider->refreshRequests(), before);
    EXPECT_EQ(waitDevice(client, scanner).outcome, TokenOutcome::ok);
}

TEST_F(DeviceTokenTest, AProviderThatDoesNotAnswerIsWaitedForOnlyUpToTheTimeout) {
    std::string refresh;
    const auto scanner = device("scanner", refresh);
    TokenClient client(1500ms);
    client.setMachineKey(machine);
    provider->ask("pause");
    const auto start = std::chrono::steady_clock::now();
    const auto answer = waitDevice(client, scanner);
    const auto waited = std::chrono::steady_clock::now() - start;
    provider->ask("resume");
    EXPECT_EQ(answer.outcome, TokenOutcome::unreachable) << answer.message;
    EXPECT_GE(waited, 1400ms);
    EXPECT_LT(waited, 4s);
}

}  // namespace
}  // namespace postwick::oauth
