/*
 * Checks the NetworkManager dial-up backend against a mock NetworkManager on a private bus, first
 * directly and then through the dial-on-demand layer above it. Each test registers profiles with
 * the mock, plans how their activation ends, dials, and then compares the returned results with
 * the calls the mock recorded. What ties the tests together is ownership: an activation started by
 * the backend is ended by it, one found already there is used and left up. A profile has to be
 * planned before it is activated for the plan to shape that dial.
 */
#include "dialup/network_manager_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "dialup/dial_on_demand.h"
#include "dialup/network_manager_mock.h"

namespace postwick::dialup {
namespace {

using namespace std::chrono_literals;
using fakes::NetworkManagerMock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// googletest builds a new fixture for each test, so each starts with its own mock, without
// profiles and with an empty call record.
class NetworkManagerBackendTest : public ::testing::Test {
  protected:
    // Returns a prvalue, so the caller's object is built in place and the backend need not be
    // movable. A short dialTimeout makes the hanging cases quick; the default of 10 s leaves
    // ordinary dials ample room.
    NetworkManagerBackend backend(std::chrono::milliseconds dialTimeout = 10s,
                                  std::string namedEntry = {}) {
        NetworkManagerSettings settings;
        settings.busAddress = mock.address();
        settings.dialTimeout = dialTimeout;
        settings.namedEntry = std::move(namedEntry);
        return NetworkManagerBackend(settings);
    }

    NetworkManagerMock mock;
};

TEST_F(NetworkManagerBackendTest, EntriesAreTheProfilesOfOutsideLinksInByteOrderEachOnce) {
    mock.profile("gsm", "Mobile");
    mock.profile("cdma", "Zed cdma");
    mock.profile("pppoe", "DSL");
    mock.ask("pppoe-on-wire Old DSL");
    mock.profile("vpn", "Office VPN");
    mock.profile("wireguard", "wg0");
    mock.profile("802-3-ethernet", "Wired");
    mock.profile("802-11-wireless", "Home wifi");
    mock.profile("bluetooth", "Phone PAN");  // no gsm setting: a personal network
    mock.profile("gsm", "Mobile");           // a second profile of the same name

    // "Mobile" was added twice and appears once; "Wired", "Home wifi" and "Phone PAN" are left out
    // by their kind. Byte order puts capitals before small letters, so "Zed cdma" (Z is 0x5A)
    // comes before "wg0" (w is 0x77).
    EXPECT_THAT(backend().listEntries(),
                ElementsAre("DSL", "Mobile", "Office VPN", "Old DSL", "Zed cdma", "wg0"));
    // The one chosen is an entry whatever its kind.
    EXPECT_THAT(backend(10s, "Wired").listEntries(),
                ElementsAre("DSL", "Mobile", "Office VPN", "Old DSL", "Wired", "Zed cdma", "wg0"));
    // The settings are filled by position here, so a change in the order of their members changes
    // what this line passes.
    EXPECT_TRUE(NetworkManagerBackend::offersEntries({mock.address(), {}, 1s}));
}

TEST_F(NetworkManagerBackendTest, NoEntriesWithoutOutsideLinksAndAnUnreachableBusThrows) {
    mock.profile("802-3-ethernet", "Wired");
    EXPECT_THAT(backend().listEntries(), IsEmpty());
    EXPECT_FALSE(NetworkManagerBackend::offersEntries({mock.address(), {}, 1s}));

    NetworkManagerSettings nowhere;
    nowhere.busAddress = "unix:path=/nonexistent/postwick-test-bus";
    // The same dead bus shows up in three ways: listing throws, offersEntries answers false
    // without throwing, and dial puts the error into its outcome. Callers of dial thus need no
    // handler for this case.
    EXPECT_THROW(NetworkManagerBackend(nowhere).listEntries(), std::system_error);
    EXPECT_FALSE(NetworkManagerBackend::offersEntries(nowhere));
    const DialOutcome outcome = NetworkManagerBackend(nowhere).dial("Mobile");
    EXPECT_EQ(outcome.result, NetworkManagerBackend::busUnavailable);
    EXPECT_THAT(outcome.failure, HasSubstr("system bus"));
}

// One planned activation and the outcome dial must give for it; mode, reason and delayMs go to the
// mock's plan unchanged.
struct DialCase {
    const char* name;
    const char* mode;
    int reason;
    // Also the least time the dial must take. In the "Hangs" row it therefore equals the backend's
    // time bound of 1500 ms.
    int delayMs;
    DialResult expected;
    const char* failure;  // words the failure must have; "" for a success
};

class NetworkManagerDialTest : public NetworkManagerBackendTest,
                               public ::testing::WithParamInterface<DialCase> {};

TEST_P(NetworkManagerDialTest, ActivatesTheProfileAndWaitsForItsEnd) {
    const auto& row = GetParam();
    // An unrelated profile comes first, so a backend that activated simply the first one would
    // fail the check on ActivateConnection below.
    mock.profile("vpn", "Office VPN");
    const std::string profile = mock.profile("gsm", "Mobile broadband");
    mock.plan(profile, row.mode, row.reason, row.delayMs);
    // The bound lies well above the longest planned delay of an activation that ends, 400 ms, so
    // only the hanging row reaches it.
    auto link = backend(1500ms);

    const auto start = std::chrono::steady_clock::now();
    const DialOutcome outcome = link.dial("Mobile broadband");
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(outcome.result, row.expected);
    // Holds for the failing rows too: even a refused activation has been asked for exactly once,
    // with no second try.
    EXPECT_THAT(mock.calls("ActivateConnection"), ElementsAre(profile));
    // The lower limit shows that dial blocks until the activation has ended, instead of returning
    // once it has been requested.
    EXPECT_GE(took, std::chrono::milliseconds(row.delayMs));
    EXPECT_LT(took, 5s);
    if (row.expected == 0) {
        EXPECT_NE(outcome.handle, 0);
        EXPECT_EQ(outcome.failure, "");
        EXPECT_THAT(mock.active(), ElementsAre(profile));
        EXPECT_TRUE(link.linkUp(outcome.handle));
        EXPECT_TRUE(link.remoteAccessUp());

        EXPECT_EQ(link.hangUp(outcome.handle), 0);
        EXPECT_THAT(mock.calls("DeactivateConnection"), SizeIs(1));
        EXPECT_THAT(mock.active(), IsEmpty());
        EXPECT_FALSE(link.linkUp(outcome.handle));
        EXPECT_FALSE(link.remoteAccessUp());
        // A hang-up that succeeded uses the handle up, so a second one is told apart from a line
        // that went down by itself, whose first hang-up still gives 0.
        EXPECT_EQ(link.hangUp(outcome.handle), NetworkManagerBackend::unknownHandle);
    } else {
        EXPECT_EQ(outcome.handle, 0);
        EXPECT_THAT(outcome.failure, HasSubstr(row.failure));
        EXPECT_THAT(mock.active(), IsEmpty());
    }
}

// A failed activation's result is activationFailed plus NetworkManager's reason, so reason 10
// gives activationFailed + 10. A reason without words of its own, such as 77, is named by its
// number. The last argument turns each row's name into the test's suffix, so names must be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkManagerDialTest,
    ::testing::Values(
        DialCase{"UpAtOnce", "up", 0, 0, 0, ""}, DialCase{"UpAfterAWhile", "up", 0, 400, 0, ""},
        DialCase{"LoginRefused", "fail", 10, 0, NetworkManagerBackend::activationFailed + 10,
                 "the login was refused"},
        DialCase{"NoSecretsAfterAWhile", "fail", 9, 300,
                 NetworkManagerBackend::activationFailed + 9,
                 "the password or other secrets it needs were not given"},
        DialCase{"UnknownReason", "fail", 77, 0, NetworkManagerBackend::activationFailed + 77,
                 "reason 77"},
        DialCase{"NotAuthorized", "refuse", 0, 0, NetworkManagerBackend::activationRefused,
                 "Not authorized to control networking."},
        // Past the time bound of 1.5 s: the activation is withdrawn.
        DialCase{"Hangs", "hang", 0, 1500, NetworkManagerBackend::dialTimedOut,
                 "had not activated it after 1.5 s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkManagerBackendTest, HangingDialIsWithdrawnAtTheTimeBound) {
    const std::string profile = mock.profile("pppoe", "DSL");
    mock.plan(profile, "hang");
    auto link = backend(300ms);

    EXPECT_EQ(link.dial("DSL").result, NetworkManagerBackend::dialTimedOut);
    const auto activated = mock.calls("ActivateConnection");
    const auto withdrawn = mock.calls("DeactivateConnection");
    ASSERT_THAT(activated, ElementsAre(profile));
    ASSERT_THAT(withdrawn, SizeIs(1));
    // The withdrawal has to name the active connection, not the profile that was passed to
    // ActivateConnection.
    EXPECT_THAT(withdrawn[0], HasSubstr("/ActiveConnection/"));
    EXPECT_THAT(mock.active(), IsEmpty());
}

TEST_F(NetworkManagerBackendTest, InterruptEndsAHangingDialAndLaterDialsAtOnce) {
    const std::string profile = mock.profile("gsm", "Mobile");
    mock.plan(profile, "hang");
    auto link = backend(30s);
    // The pause lets the dial reach its wait first, as the check for one DeactivateConnection
    // needs an activation to withdraw. Until the join only EXPECT is used: an ASSERT would return
    // with the thread still joinable, which ends the process.
    std::thread interrupter([&] {
        std::this_thread::sleep_for(200ms);
        link.interrupt();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link.dial("Mobile").result, NetworkManagerBackend::dialInterrupted);
    interrupter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_THAT(mock.calls("DeactivateConnection"), SizeIs(1));
    // The interruption lasts: no second interrupt is sent, yet this dial ends the same way.
    EXPECT_EQ(link.dial("Mobile").result, NetworkManagerBackend::dialInterrupted);
}

// Up before we dialled, or coming up by someone else's hand: used, and never ended by us.
TEST_F(NetworkManagerBackendTest, ProfileActiveOrActivatingAlreadyIsUsedAndNeverHungUp) {
    for (const bool stillActivating : {false, true}) {
        SCOPED_TRACE(stillActivating);
        // Hides the fixture's mock, so each pass counts its calls from zero.
        NetworkManagerMock mock;
        const std::string profile = mock.profile("gsm", "Mobile");
        // With 400 ms to go, the dial meets an activation still under way and must wait for it,
        // since linkUp has to be true right after.
        if (stillActivating) mock.plan(profile, "up", 0, 400);
        const std::string active = mock.activate(profile);
        ASSERT_THAT(active, HasSubstr("/ActiveConnection/"));
        NetworkManagerSettings settings;
        settings.busAddress = mock.address();
        NetworkManagerBackend link(settings);

        const DialOutcome outcome = link.dial("Mobile");
        ASSERT_EQ(outcome.result, 0);
        EXPECT_THAT(mock.calls("ActivateConnection"), SizeIs(1));  // the test's own
        EXPECT_TRUE(link.linkUp(outcome.handle));

        EXPECT_EQ(link.hangUp(outcome.handle), leftUp);
        EXPECT_THAT(mock.calls("DeactivateConnection"), IsEmpty());
        EXPECT_THAT(mock.active(), ElementsAre(profile));
    }
}

TEST_F(NetworkManagerBackendTest, LineThatDroppedByItselfIsDownAndItsHangUpSucceeds) {
    const std::string profile = mock.profile("vpn", "Office");
    auto link = backend();
    const DialOutcome outcome = link.dial("Office");
    ASSERT_EQ(outcome.result, 0);

    // Someone else ends it.
    const std::string active = mock.activeConnection(profile);
    // The mock answers with an empty string when the profile has no active connection; stopping
    // here keeps an empty path out of deactivate.
    ASSERT_THAT(active, HasSubstr("/ActiveConnection/"));
    mock.deactivate(active);
    ASSERT_THAT(mock.active(), IsEmpty());
    EXPECT_FALSE(link.linkUp(outcome.handle));
    // Finding the link down did not make the backend forget the handle, so the hang-up gives 0 and
    // not unknownHandle.
    EXPECT_EQ(link.hangUp(outcome.handle), 0);
}

TEST_F(NetworkManagerBackendTest, DialOfANameThatNoProfileHasFails) {
    mock.profile("gsm", "Mobile");
    const DialOutcome outcome = backend().dial("mobile");  // names are compared exactly
    EXPECT_EQ(outcome.result, NetworkManagerBackend::noSuchProfile);
    EXPECT_THAT(outcome.failure, HasSubstr("mobile"));
    EXPECT_THAT(mock.calls("ActivateConnection"), IsEmpty());
}

// The dial-up layer as the program drives it, over NetworkManager: the idle countdown is
// ticked by the test, as the one-second timer would.
class DialOnDemandOverNetworkManager : public ::testing::Test {
  protected:
    // The chosen name goes both to the backend, which then lists that profile whatever its kind,
    // and to the layer that dials it. An empty one leaves the choice to the first entry listed.
    void startUp(std::string chosen = {}) {
        NetworkManagerSettings settings;
        settings.busAddress = mock.address();
        settings.namedEntry = chosen;
        link.emplace(core, std::make_unique<NetworkManagerBackend>(settings));
        link->chooseEntry(chosen);
        link->disarmIdle();
        link->makeConnectionObject();
        link->readEntryNames(problems);
    }
    // Runs the context in slices of at most 10 ms and one handler, so the condition and the 10 s
    // deadline are looked at between handlers. False means that time ran out.
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            core.run_one_for(10ms);
        }
        return true;
    }
    // True says only that the attempt has ended; a failed dial calls back as well.
    bool identify() {
        bool done = false;
        link->InetConnect([&] { done = true; });
        return runUntil([&] { return done; });
    }
    void ticks(int count) {
        for (int i = 0; i < count; ++i) link->tick();
    }
    // Waits out dial work already queued. Without it, a check that nothing was deactivated could
    // pass merely because the hang-up had not run yet.
    bool settle() {
        bool done = false;
        link->afterDialWork([&] { done = true; });
        return runUntil([&] { return done; });
    }

    // Members are destroyed in reverse order, so the link goes while the context and the mock's
    // bus still exist. The work guard keeps the context from stopping whenever it has no handlers
    // left.
    NetworkManagerMock mock;
    asio::io_context core;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(core);
    std::ostringstream problems;
    std::optional<DialOnDemand> link;
};

TEST_F(DialOnDemandOverNetworkManager, DialsTheFirstEntryAndTheIdleMinuteDeactivatesIt) {
    const std::string mobile = mock.profile("gsm", "Mobile");
    mock.profile("vpn", "VPN");
    mock.profile("802-3-ethernet", "Wired");
    startUp();
    ASSERT_THAT(link->entryNames(), ElementsAre("Mobile", "VPN"));
    EXPECT_EQ(problems.str(), "");

    ASSERT_TRUE(identify());
    ASSERT_TRUE(identify());  // up and ours: not activated again
    EXPECT_THAT(mock.calls("ActivateConnection"), ElementsAre(mobile));
    const std::string active = mock.activeConnection(mobile);
    ASSERT_THAT(active, HasSubstr("/ActiveConnection/"));

    ticks(59);
    ASSERT_TRUE(settle());
    EXPECT_THAT(mock.calls("DeactivateConnection"), IsEmpty());
    link->rearm();  // relayed traffic puts the hang-up off by a whole minute again
    ticks(59);
    ASSERT_TRUE(settle());
    EXPECT_THAT(mock.calls("DeactivateConnection"), IsEmpty());
    // The 119th tick in all, but the 60th since rearm, which is the one that hangs up.
    ticks(1);
    ASSERT_TRUE(settle());
    EXPECT_THAT(mock.calls("DeactivateConnection"), ElementsAre(active));
    EXPECT_THAT(mock.active(), IsEmpty());
}

TEST_F(DialOnDemandOverNetworkManager, ProfileUpBeforeTheDialOutlivesTheIdleMinute) {
    const std::string mobile = mock.profile("gsm", "Mobile");
    mock.activate(mobile);
    startUp();

    ASSERT_TRUE(identify());
    EXPECT_THAT(mock.calls("ActivateConnection"), SizeIs(1));  // the test's own
    // The full count that ends a connection of our own, as the test above shows; here it must
    // leave the profile active.
    ticks(60);
    ASSERT_TRUE(settle());
    EXPECT_THAT(mock.calls("DeactivateConnection"), IsEmpty());
    EXPECT_THAT(mock.active(), ElementsAre(mobile));
}

TEST_F(DialOnDemandOverNetworkManager, ChosenProfileOfAnyKindIsDialledAndADroppedOneRedialled) {
    mock.profile("gsm", "Mobile");
    const std::string office = mock.profile("802-3-ethernet", "Office LAN");
    startUp("Office LAN");
    EXPECT_EQ(problems.str(), "");

    ASSERT_TRUE(identify());
    EXPECT_THAT(mock.calls("ActivateConnection"), ElementsAre(office));
    mock.deactivate(mock.activeConnection(office));  // dropped by someone else

    // Unlike a repeated request while the line is up, this one finds the link gone and activates
    // the same profile again.
    ASSERT_TRUE(identify());
    EXPECT_THAT(mock.calls("ActivateConnection"), ElementsAre(office, office));
    EXPECT_THAT(mock.active(), ElementsAre(office));
}

TEST_F(DialOnDemandOverNetworkManager, FailedDialIsLoggedWithNetworkManagersReason) {
    const std::string mobile = mock.profile("gsm", "Mobile");
    mock.plan(mobile, "fail", 10);
    startUp();
    std::vector<std::string> lines;
    link->setLog([&](const std::string& line) { lines.push_back(line); });

    ASSERT_TRUE(identify());
    EXPECT_THAT(lines, ElementsAre("dial-up: dialling Mobile",
                                   "dial-up: dialling Mobile failed: NetworkManager could "
                                   "not activate it: the login was refused"));
    // A failed dial leaves the idle count at its full 60.
    EXPECT_EQ(link->idleCount(), 60);
}

}  // namespace
}  // namespace postwick::dialup
