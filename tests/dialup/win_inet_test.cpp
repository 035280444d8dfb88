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

TEST_F(WinInetTest, FailedRedialDropsTheOldHandleWithoutHangingItUp) {
    ASSERT_EQ(inet->StartDUN("isp"), 0);
    backend.setDialResult(16);  // the system no longer reports the line, so it is redialled
    EXPECT_EQ(inet->StartDUN("isp"), 16);
    EXPECT_EQ(inet->connectionHandle(), 0);
    EXPECT_THAT(backend.hungUp(), IsEmpty());
    EXPECT_EQ(made, 1);
}

// Only a connection that the system reports and that this object dialled itself is
// taken as already up; anything less is dialled again.
struct AlreadyConnectedCase {
    const char* name;
    bool remoteAccess;
    bool handleHeld;
    bool dials;
};

class AlreadyConnectedTest : public WinInetTest,
                             public ::testing::WithParamInterface<AlreadyConnectedCase> {};

TEST_P(AlreadyConnectedTest, DialsUnlessBothTheFlagAndAHandleHold) {
    const auto& row = GetParam();
    if (row.handleHeld) {
        ASSERT_EQ(inet->StartDUN("isp"), 0);
    }
    const auto dialsBefore = backend.dialled().size();
    const int madeBefore = made;
    backend.setRemoteAccess(row.remoteAccess);

    const DialResult result = inet->StartDUN("isp");

    if (row.dials) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(backend.dialled().size(), dialsBefore + 1);
        EXPECT_EQ(made, madeBefore + 1);
        // A new handle replaces the old one, which is not hung up.
        EXPECT_EQ(inet->connectionHandle(), row.handleHeld ? 2 : 1);
        EXPECT_THAT(backend.hungUp(), IsEmpty());
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(backend.dialled().size(), dialsBefore);
        EXPECT_EQ(made, madeBefore);
        EXPECT_EQ(inet->connectionHandle(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlreadyConnectedTest,
    ::testing::Values(AlreadyConnectedCase{"FlagAndHandle", true, true, false},
                      AlreadyConnectedCase{"FlagWithoutHandle", true, false, true},
                      AlreadyConnectedCase{"HandleWithoutFlag", false, true, true},
                      AlreadyConnectedCase{"Neither", false, false, true}),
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
