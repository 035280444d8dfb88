// The router over a directory that may answer later: a changed file being read.
#include "route/accounts_router.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_directory.h"
#include "accounts/scratch_dir.h"
#include "relay/fake_pair.h"

namespace postwick::route {
namespace {

using postwick::testing::FakePair;

// IMAP accounts only; while `reading`, every lookup must wait for the read to end.
class ReadingDirectory final : public accounts::AccountDirectory {
  public:
    std::map<std::string, accounts::ServerAddress, std::less<>> imap = {
        {"ann", {"imap.example.net", 143}},
        {"tina", {"imap.secure.example", 993, accounts::Security::implicitTls}},
    };
    bool reading = false;
    bool unreadable = false;  // every lookup is a temporary failure
    std::vector<std::function<void()>> waiting;
    mutable int lookups = 0;

    // The read ends: what it brought is in place, and those who waited are told.
    void readDone() {
        reading = false;
        for (auto& then : std::exchange(waiting, {})) then();
    }

    bool whenCurrent(std::function<void()> then) const override {
        if (!reading) return true;
        const_cast<ReadingDirectory*>(this)->waiting.push_back(std::move(then));
        return false;
    }
    accounts::ServerLookup imapServer(std::string_view name) const override {
        ++lookups;
        EXPECT_FALSE(reading) << "looked up while the file was being read";
        if (unreadable) return accounts::ServerLookup::unavailableNow();
        const auto it = imap.find(name);
        if (it == imap.end()) return std::nullopt;
        return it->second;
    }
    accounts::ServerLookup popServer(std::string_view) const override { return std::nullopt; }
    accounts::ServerLookup smtpServerForSender(std::string_view) const override {
        return std::nullopt;
    }
    accounts::ServerLookup smtpServerForLogin(std::string_view) const override {
        return std::nullopt;
    }
    accounts::ServerLookup smtpServerForUser(std::string_view) const override {
        return std::nullopt;
    }
};

Identity imapUser(std::string name, std::optional<std::string> password = std::nullopt) {
    return {Protocol::imap, NameKind::user, std::move(name), "LOGIN", std::move(password)};
}

TEST(AccountsRouter, anIdentityWaitsForTheReadWithTheClientHeldThenGetsItsRoute) {
    FakePair pair;
    ReadingDirectory directory;
    AccountsRouter router(pair, directory);
    directory.reading = true;
    std::optional<Answer> answer;
    router.identify(imapUser("ann"), [&](const Answer& found) { answer = found; });

    EXPECT_FALSE(answer);
    EXPECT_TRUE(pair.clientHeld) << "the client's next bytes, or its end, came before the answer";
    EXPECT_EQ(directory.lookups, 0);

    directory.readDone();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->host, "imap.example.net");
    EXPECT_FALSE(pair.clientHeld);
    EXPECT_EQ(pair.accounts, std::vector<std::string>{"ann"});
}

TEST(AccountsRouter, aCurrentDirectoryAnswersAtOnceWithoutHoldingTheClient) {
    FakePair pair;
    ReadingDirectory directory;
    AccountsRouter router(pair, directory);
    std::optional<Answer> answer;
    router.lookUp(imapUser("nobody"), [&](const Answer& found) { answer = found; });
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->has_value());
    EXPECT_FALSE(answer->unavailable);
    EXPECT_FALSE(pair.clientHeld);
    EXPECT_TRUE(pair.unknown.empty()) << "lookUp() tells nobody";
}

// Who hears of a name the file does not hold: never a password that came in its place.
TEST(AccountsRouter, anUnknownNameIsToldUnlessItMayBeThePassword) {
    struct Case {
        const char* what;
        std::optional<std::string> password;
        std::vector<std::string> told;
        bool withheld;
    };
    const Case cases[] = {
        {"no password came", std::nullopt, {"sesame"}, false},
        {"an ordinary password", "secret", {"sesame"}, false},
        {"the fields moved up one", "", {}, true},
        {"name and password swapped", "ann", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePair pair;
        ReadingDirectory directory;
        AccountsRouter router(pair, directory);
        bool answered = false;
        router.identify(imapUser("sesame", c.password), [&](const Answer& found) {
            answered = true;
            EXPECT_FALSE(found.has_value());
        });
        EXPECT_TRUE(answered);
        EXPECT_EQ(pair.unknown, c.told);
        EXPECT_TRUE(pair.accounts.empty());
    }
}

TEST(AccountsRouter, connectDialsThenLooksAgainAndConnectsRightAfterTheAnswer) {
    FakePair pair;
    pair.dialAtOnce = false;
    ReadingDirectory directory;
    AccountsRouter router(pair, directory);
    std::size_t connectsAtAnswer = 99;
    router.connect(imapUser("tina"), [&](const Answer& found) {
        ASSERT_TRUE(found.has_value());
        connectsAtAnswer = pair.connects.size();
    });
    EXPECT_EQ(pair.dials, 1);
    EXPECT_EQ(directory.lookups, 0) << "looked up before the link was up";

    // The file changes while the line comes up: the second lookup waits for its read.
    directory.reading = true;
    pair.finishDial();
    EXPECT_TRUE(pair.connects.empty());
    directory.readDone();
    EXPECT_EQ(connectsAtAnswer, 0u);
    ASSERT_EQ(pair.connects.size(), 1u);
    EXPECT_EQ(pair.connects[0],
              (std::pair<std::string, std::uint16_t>{"imap.secure.example", 993}));
    EXPECT_EQ(pair.tlsConnects, std::vector<bool>{true});
}

TEST(AccountsRouter, anAccountGoneDuringTheDialIsAReasonAndNoConnection) {
    FakePair pair;
    ReadingDirectory directory;
    AccountsRouter router(pair, directory);
    pair.dialAtOnce = false;
    std::optional<Answer> answer;
    router.connect(imapUser("ann"), [&](const Answer& found) { answer = found; });
    directory.imap.erase("ann");
    pair.finishDial();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->has_value());
    EXPECT_TRUE(pair.connects.empty());
    EXPECT_EQ(pair.unknown, std::vector<std::string>{"ann"});
}

// A file that cannot be read is a temporary failure of that login, told once by the lookup
// that met it, never as an unknown account; lookUp() tells nobody.
TEST(AccountsRouter, anUnreadableFileIsATemporaryFailureOfTheLogin) {
    struct Case {
        const char* what;
        std::function<void(AccountsRouter&, AnswerHandler)> ask;
        std::vector<std::string> logins;
    };
    const Case cases[] = {
        {"identify",
         [](AccountsRouter& router, AnswerHandler then) { router.identify(imapUser("ann"), then); },
         {"temporary ann: the accounts file could not be read"}},
        {"connect",
         [](AccountsRouter& router, AnswerHandler then) { router.connect(imapUser("ann"), then); },
         {"temporary ann: the accounts file could not be read"}},
        {"lookUp",
         [](AccountsRouter& router, AnswerHandler then) { router.lookUp(imapUser("ann"), then); },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePair pair;
        ReadingDirectory directory;
        directory.unreadable = true;
        AccountsRouter router(pair, directory);
        std::optional<Answer> answer;
        c.ask(router, [&](const Answer& found) { answer = found; });
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->unavailable);
        EXPECT_EQ(pair.logins, c.logins);
        EXPECT_TRUE(pair.unknown.empty());
        EXPECT_TRUE(pair.connects.empty());
    }
}

// Held logins that answer on a thread of their own, as the token client does.
class ThreadedHeld final : public HeldLogins {
  public:
    std::vector<std::string> asked;
    ~ThreadedHeld() override {
        for (auto& worker : workers) worker.join();
    }
    bool holds(std::string_view account) const override { return account == "ann"; }
    void accessToken(const std::string& account, std::string password,
                     std::function<void(HeldToken)> done) override {
        ask("token", account, std::move(password), std::move(done));
    }
    void checkPassword(const std::string& account, std::string password,
                       std::function<void(HeldToken)> done) override {
        ask("check", account, std::move(password), std::move(done));
    }
    bool servesDevice(std::string_view, std::string_view) const override { return false; }
    void deviceToken(const std::string&, std::function<void(HeldToken)>) override {}
    void finish() {
        for (auto& worker : std::exchange(workers, {})) worker.join();
    }

  private:
    void ask(const std::string& what, const std::string& account, std::string password,
             std::function<void(HeldToken)> done) {
        asked.push_back(what + " " + account);
        workers.emplace_back([what, password, done] {
            HeldToken token;
            if (password == "local")
                token = {HeldToken::Outcome::token, what == "token" ? "tok" : "", {}};
            if (password == "wrong") token.outcome = HeldToken::Outcome::wrongPassword;
            done(token);
        });
    }
    std::vector<std::thread> workers;
};

TEST(AccountsRouter, aHeldLoginsAnswerIsTakenOnTheSessionsOwnThreadAndNotOnceItHasEnded) {
    struct Run {
        std::string password;
        bool endFirst;
        std::vector<std::string> asked;
        std::string outcome;  // of the answer, "" for none
    };
    const Run runs[] = {
        {"local", false, {"check ann", "token ann"}, "token tok"},
        {"wrong", false, {"check ann"}, "wrong password"},
        {"other", false, {"check ann"}, "no token"},
        {"local", true, {"check ann"}, ""},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.password + (run.endFirst ? ", ended first" : ""));
        FakePair pair;
        // The session's own thread is this one: calls wait in `queued` until the test runs them.
        std::vector<std::function<void()>> queued;
        std::mutex mutex;
        bool ended = false;
        pair.ownThread = [&](std::function<void()> then) {
            return std::function<void()>([&, then] {
                const std::lock_guard lock(mutex);
                queued.push_back(then);
            });
        };
        const auto drain = [&] {
            std::vector<std::function<void()>> now;
            {
                const std::lock_guard lock(mutex);
                now.swap(queued);
            }
            for (auto& then : now)
                if (!ended) then();
        };
        ReadingDirectory directory;
        directory.imap["ann"] = {"imap.example.net", 143};
        ThreadedHeld held;
        AccountsRouter router(pair, directory, &held);
        const auto caller = std::this_thread::get_id();
        std::string outcome;
        router.connect(imapUser("ann", run.password), [&](const Answer& found) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            outcome = found                 ? "token " + found.accessToken
                      : found.wrongPassword ? "wrong password"
                      : found.noToken       ? "no token"
                                            : "other";
        });
        for (int i = 0; i < 2; ++i) {
            held.finish();
            if (run.endFirst) ended = true;
            drain();
        }
        EXPECT_EQ(held.asked, run.asked);
        EXPECT_EQ(outcome, run.outcome);
        EXPECT_EQ(pair.connects.size(), run.outcome.starts_with("token") ? 1u : 0u);
        // The link is brought up only for a password that is the account's.
        EXPECT_EQ(pair.dials, run.outcome.starts_with("token") ? 1 : 0);
    }
}

// The program's directory, reading changed files in the background: a lookup asks the
// file's stamp once, however many steps it takes, and an edit still counts from the next
// lookup on.
TEST(AccountsRouter, eachLookupStatsTheAccountsFileOnceAndStillSeesAnEdit) {
    accounts::ScratchDir dir;
    const auto file = dir.write("accounts", "ann\tpop.one\tsmtp.one\tann@x\n");
    int stats = 0;
    // Long past every file time: what was read counts as settled, only the stat decides.
    const auto muchLater = [] {
        auto now = accounts::fileClockNow();
        now.tv_sec += 3600;
        return now;
    };
    accounts::AccountsFile directory(file, {}, muchLater, [&](const std::filesystem::path& path) {
        ++stats;
        return accounts::stampOf(path);
    });
    std::mutex lock;
    std::vector<std::function<void()>> posted;  // from the reading thread
    directory.readInTheBackground([&](std::function<void()> then) {
        const std::lock_guard guard(lock);
        posted.push_back(std::move(then));
    });
    directory.check();
    FakePair pair;
    AccountsRouter router(pair, directory);
    const Identity ann{Protocol::pop3, NameKind::user, "ann", {}, {}};
    const auto host = [](const Answer& found) { return found ? found->host : "none"; };

    stats = 0;
    std::string identified, connected;
    router.identify(ann, [&](const Answer& found) { identified = host(found); });
    EXPECT_EQ(stats, 1) << "identify";
    router.connect(ann, [&](const Answer& found) { connected = host(found); });
    EXPECT_EQ(stats, 2) << "connect";
    EXPECT_EQ(identified, "pop.one");
    EXPECT_EQ(connected, "pop.one");

    // Replaced (another size, so that the stamp moves whatever the clock): read, then seen.
    std::filesystem::rename(dir.write("accounts.new", "ann\tpop.second\tsmtp.one\tann@x\n"), file);
    std::string after;
    router.lookUp(ann, [&](const Answer& found) { after = host(found); });
    std::vector<std::function<void()>> ready;
    for (int i = 0; i < 500 && ready.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::lock_guard guard(lock);
        ready.swap(posted);
    }
    for (auto& then : ready) then();
    EXPECT_EQ(after, "pop.second");
}

}  // namespace
}  // namespace postwick::route
