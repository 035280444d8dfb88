#include "dialup/win_inet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "dialup/fake_dial_backend.h"

namespace postwick::dialup {
namespace {

using fakes::FakeDialBackend;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class WinInetTest : public ::testing::Test {
  protected:
    WinInetTest() {
        inet.emplace(backend);
        inet->ConnectionMade = [this] { ++made; };
        inet->ConnectionClosed = [this] { ++closed; };
    }

    FakeDialBackend backend;
    std::optional<WinInet> inet;
    int made = 0;
    int closed = 0;
};

TEST_F(WinInetTest, StartsWithNoHandleAndDisconnectOnTerminateOff) {
    EXPECT_EQ(inet->connectionHandle(), 0);
    EXPECT_FALSE(inet->DisconnectOnTerminate());
    inet->DisconnectOnTerminate(true);
    EXPECT_TRUE(inet->DisconnectOnTerminate());
}

TEST_F(WinInetTest, SuccessfulDialHoldsTheHandleAndRaisesConnectionMadeOnce) {
    EXPECT_EQ(inet->StartDUN("isp"), 0);
    EXPECT_THAT(backend.dialled(), ElementsAre("isp"));
    EXPECT_EQ(inet->connectionHandle(), 1);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(closed, 0);
}

TEST_F(WinInetTest, FailedDialReturnsTheCodeHoldsNoHandleAndRaisesNothing) {
    backend.setDialResult(8);
    EXPECT_EQ(inet->StartDUN("isp"), 8);
    EXPECT_EQ(inet->connectionHandle(), 0);
    EXPECT_EQ(inet->HangUp(), -1);
    EXPECT_THAT(backend.hungUp(), IsEmpty());
    EXPECT_EQ(made, 0);
    EXPECT_EQ(closed, 0);
}

TEST_F(WinInetTest, FailedRedialHangsTheDroppedLineUpFirstAndHoldsNoHandle) {
    ASSERT_EQ(inet->StartDUN("isp"), 0);
    backend.dropLink(1);
    backend.setDialResult(16);
    EXPECT_EQ(inet->StartDUN("isp"), 16);
    EXPECT_THAT(backend.calls(), ElementsAre("dial isp", "hang-up 1", "dial isp"));
    EXPECT_EQ(inet->connectionHandle(), 0);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(closed, 1);
}

// Whether the line is taken as up is the held dial's own link alone: the machine's flag,
// which any link of any program raises, counts for nothing. A held dial is never
// replaced without being hung up.
struct AlreadyConnectedCase {
    const char* name;
    bool remoteAccess;
    bool handleHeld;
    bool heldLinkUp;
    bool dials;
};

class AlreadyConnectedTest : public WinInetTest,
                             public ::testing::WithParamInterface<AlreadyConnectedCase> {};

TEST_P(AlreadyConnectedTest, DialsUnlessTheHeldDialsLinkIsUp) {
    const auto& row = GetParam();
    std::vector<std::string> expectedCalls;
    if (row.handleHeld) {
        ASSERT_EQ(inet->StartDUN("isp"), 0);
        expectedCalls.push_back("dial isp");
        if (!row.heldLinkUp) backend.dropLink(1);
    }
    const int madeBefore = made;
    backend.setRemoteAccess(row.remoteAccess);

    const DialResult result = inet->StartDUN("isp");

    if (row.dials) {
        if (row.handleHeld) expectedCalls.push_back("hang-up 1");
        expectedCalls.push_back("dial isp");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(made, madeBefore + 1);
        EXPECT_EQ(closed, row.handleHeld ? 1 : 0);
        EXPECT_EQ(inet->connectionHandle(), row.handleHeld ? 2 : 1);
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(made, madeBefore);
        EXPECT_EQ(closed, 0);
        EXPECT_EQ(inet->connectionHandle(), 1);
    }
    EXPECT_EQ(backend.calls(), expectedCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlreadyConnectedTest,
    ::testing::Values(AlreadyConnectedCase{"HeldUpAndFlag", true, true, true, false},
                      AlreadyConnectedCase{"HeldUpWithoutFlag", false, true, true, false},
                      AlreadyConnectedCase{"HeldDownDespiteFlag", true, true, false, true},
                      AlreadyConnectedCase{"HeldDownAndNoFlag", false, true, false, true},
                      AlreadyConnectedCase{"FlagWithoutHandle", true, false, false, true},
                      AlreadyConnectedCase{"Neither", false, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WinInetTest, HangUpWithNoHandleReturnsMinusOneAndCallsNothing) {
    EXPECT_EQ(inet->HangUp(), -1);
    EXPECT_THAT(backend.hungUp(), IsEmpty());
    EXPECT_EQ(closed, 0);
}

TEST_F(WinInetTest, HangUpPassesTheBackendsResultOnAndClearsTheHandleEvenOnError) {
    for (const DialResult backendResult : {0, 5, -7}) {
        SCOPED_TRACE(backendResult);
        closed = 0;
        backend.setHangUpResult(backendResult);
        ASSERT_EQ(inet->StartDUN("isp"), 0);
        const ConnectionHandle held = inet->connectionHandle();

        EXPECT_EQ(inet->HangUp(), backendResult);
        EXPECT_EQ(backend.hungUp().back(), held);
        EXPECT_EQ(inet->connectionHandle(), 0);
        EXPECT_EQ(closed, 1);

        EXPECT_EQ(inet->HangUp(), -1);  // a second one finds nothing to hang up
        EXPECT_EQ(closed, 1);
    }
    EXPECT_EQ(backend.hungUp().size(), 3u);
}

TEST_F(WinInetTest, ConnectedIsTheBackendsFlagAtThisMoment) {
    EXPECT_FALSE(inet->Connected());
    backend.setRemoteAccess(true);
    EXPECT_TRUE(inet->Connected());
}

TEST_F(WinInetTest, ListDUNsReplacesTheListInTheBackendsOrder) {
    std::vector<std::string> list{"old", "names", "here"};
    backend.setEntries({"zeta", "", "alpha"});
    inet->ListDUNs(list);
    EXPECT_THAT(list, ElementsAre("zeta", "", "alpha"));

    backend.setEntries({});
    inet->ListDUNs(list);
    EXPECT_THAT(list, IsEmpty());
}

TEST_F(WinInetTest, ListDUNsFailureGoesToTheCallerWithTheListEmptied) {
    std::vector<std::string> list{"old"};
    backend.failListing("no dial-up here");
    EXPECT_THROW(inet->ListDUNs(list), std::runtime_error);
    EXPECT_THAT(list, IsEmpty());
}

TEST_F(WinInetTest, EndingHangsUpOnlyWithDisconnectOnTerminateAndAHandle) {
    ASSERT_EQ(inet->StartDUN("isp"), 0);
    inet.reset();
    EXPECT_THAT(backend.hungUp(), IsEmpty());

    inet.emplace(backend);
    inet->DisconnectOnTerminate(true);
    inet.reset();  // no handle held
    EXPECT_THAT(backend.hungUp(), IsEmpty());

    int closedAtEnd = 0;
    inet.emplace(backend);
    inet->ConnectionClosed = [&] { ++closedAtEnd; };
    inet->DisconnectOnTerminate(true);
    ASSERT_EQ(inet->StartDUN("isp"), 0);
    inet.reset();
    EXPECT_THAT(backend.hungUp(), ElementsAre(2));
    EXPECT_EQ(closedAtEnd, 0);
}

}  // namespace
}  // namespace postwick::dialup
