#include "dialup/dial_on_demand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "dialup/fake_dial_backend.h"
#include "dialup/pppd_backend.h"
#include "dialup/stand_in_pppd.h"

namespace postwick::dialup {
namespace {

using namespace std::chrono_literals;
using fakes::FakeDialBackend;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The core: an io_context that this thread runs in bounded steps.
class Core {
  public:
    template <typename Done>
    bool runUntil(Done done, std::chrono::milliseconds bound = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            io.run_one_for(10ms);
        }
        return true;
    }
    // Runs what is ready now, without waiting.
    void poll() { io.poll(); }

    asio::io_context io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
};

class DialOnDemandTest : public ::testing::Test {
  protected:
    DialOnDemandTest() {
        auto owned = std::make_unique<FakeDialBackend>();
        backend = owned.get();
        backend->setEntries({"first", "second"});
        link.emplace(core.io, std::move(owned));
    }

    // The start-up steps that matter here, in the program's order. The timer is left
    // out: the tests tick themselves.
    void startUp() {
        link->disarmIdle();
        link->makeConnectionObject();
        link->readEntryNames(problems);
    }

    void ticks(int count) {
        for (int i = 0; i < count; ++i) link->tick();
    }

    // Lets every hang-up handed to the dial thread so far run to its end.
    void settle() {
        bool done = false;
        link->afterDialWork([&] { done = true; });
        ASSERT_TRUE(core.runUntil([&] { return done; }));
    }

    // InetConnect, run until its `then` has been called.
    void identify() {
        bool done = false;
        link->InetConnect([&] { done = true; });
        ASSERT_TRUE(core.runUntil([&] { return done; }));
    }

    Core core;
    FakeDialBackend* backend = nullptr;
    std::ostringstream problems;
    std::optional<DialOnDemand> link;
};

TEST_F(DialOnDemandTest, StartUpReadsTheEntriesOnce) {
    startUp();
    EXPECT_THAT(link->entryNames(), ElementsAre("first", "second"));
    EXPECT_EQ(backend->listings(), 1);
    EXPECT_EQ(problems.str(), "");
}

struct ChoiceCase {
    const char* name;
    std::vector<std::string> entries;
    std::string chosen;
    std::vector<std::string> dialled;
    std::string problem;
};

class EntryChoiceTest : public DialOnDemandTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(EntryChoiceTest, DialsTheChosenEntryOrTheFirstAndNothingForAnUnknownOne) {
    const auto& row = GetParam();
    backend->setEntries(row.entries);
    link->chooseEntry(row.chosen);
    startUp();
    identify();
    identify();  // the same entry again: it is up
    EXPECT_EQ(backend->dialled(), row.dialled);
    EXPECT_EQ(problems.str(), row.problem);
    EXPECT_EQ(link->idleCount(), 60);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryChoiceTest,
    ::testing::Values(
        ChoiceCase{"NoneChosen", {"first", "second"}, "", {"first"}, ""},
        ChoiceCase{"SecondChosen", {"first", "second"}, "second", {"second"}, ""},
        ChoiceCase{"LastChosen", {"a", "b", "c"}, "c", {"c"}, ""},
        // Names are compared exactly.
        ChoiceCase{"OtherCase",
                   {"first", "second"},
                   "Second",
                   {},
                   "postwick: --dial-entry Second: no such dial-up entry (there are: first, "
                   "second); nothing will be dialled\n"},
        ChoiceCase{"NoEntries",
                   {},
                   "isp",
                   {},
                   "postwick: --dial-entry isp: no such dial-up entry (there are none); nothing "
                   "will be dialled\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialOnDemandTest, CountdownIsDisarmedAtStartAndATickAtMinusOneChangesNothing) {
    startUp();
    EXPECT_EQ(link->idleCount(), -1);
    ticks(200);
    EXPECT_EQ(link->idleCount(), -1);
    settle();
    EXPECT_THAT(backend->hungUp(), IsEmpty());
}

TEST_F(DialOnDemandTest, SixtiethTickAfterInetConnectHangsUpOnceThenTheCountRestsAtMinusOne) {
    startUp();
    identify();
    EXPECT_THAT(backend->dialled(), ElementsAre("first"));  // whatever the account
    EXPECT_EQ(link->idleCount(), 60);

    ticks(59);
    EXPECT_EQ(link->idleCount(), 1);
    settle();
    EXPECT_THAT(backend->hungUp(), IsEmpty());

    ticks(1);
    EXPECT_EQ(link->idleCount(), 0);
    settle();
    EXPECT_THAT(backend->hungUp(), ElementsAre(1));

    ticks(1);
    EXPECT_EQ(link->idleCount(), -1);
    ticks(100);
    EXPECT_EQ(link->idleCount(), -1);
    settle();
    EXPECT_THAT(backend->hungUp(), ElementsAre(1));
}

TEST_F(DialOnDemandTest, LineStateFollowsDialAndHangUp) {
    startUp();
    EXPECT_EQ(link->entryToDial(), "first");
    EXPECT_EQ(link->lineState(), LineState::down);

    backend->closeGate();
    bool done = false;
    link->InetConnect([&] { done = true; });
    ASSERT_TRUE(backend->waitForDials(1));
    EXPECT_EQ(link->lineState(), LineState::dialling);
    backend->openGate();
    ASSERT_TRUE(core.runUntil([&] { return done; }));
    EXPECT_EQ(link->lineState(), LineState::up);

    ticks(60);
    EXPECT_EQ(link->lineState(), LineState::down);
    settle();
}

TEST_F(DialOnDemandTest, AFailedDialIsToldInTheBackendsWordsAndLeavesTheLineDown) {
    std::vector<std::string> told;
    link->setProblem([&](const std::string& text) { told.push_back(text); });
    backend->setDialResult(6);
    startUp();
    identify();
    EXPECT_THAT(told, ElementsAre("dialling first failed: error 6"));
    EXPECT_EQ(link->lineState(), LineState::down);
}

TEST_F(DialOnDemandTest, RearmAtFiveGoesBackToSixtyAndPutsTheHangUpOff) {
    startUp();
    identify();
    ticks(55);
    ASSERT_EQ(link->idleCount(), 5);

    link->rearm();
    EXPECT_EQ(link->idleCount(), 60);
    ticks(59);
    settle();
    EXPECT_THAT(backend->hungUp(), IsEmpty());
    ticks(1);
    settle();
    EXPECT_THAT(backend->hungUp(), ElementsAre(1));
}

// The pairs are told when a line of ours goes down, and only then.
TEST_F(DialOnDemandTest, LineDownIsToldAfterAHangUpThatHappened) {
    const struct {
        const char* name;
        DialResult dial;
        DialResult hangUp;
        int told;
    } cases[] = {
        {"hung up", 0, 0, 1},
        {"hang-up failed", 0, 5, 0},
        {"up before the dial: left up", 0, leftUp, 0},
        {"dial failed: nothing to hang up", 8, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owned = std::make_unique<FakeDialBackend>();
        backend = owned.get();
        backend->setEntries({"first"});
        backend->setDialResult(c.dial);
        backend->setHangUpResult(c.hangUp);
        link.emplace(core.io, std::move(owned));
        int told = 0;
        link->setLineDown([&] { ++told; });
        startUp();
        identify();
        ticks(59);
        settle();
        core.poll();
        EXPECT_EQ(told, 0);
        ticks(1);
        settle();
        core.poll();
        EXPECT_EQ(told, c.told);
        ticks(100);
        settle();
        core.poll();
        EXPECT_EQ(told, c.told);
    }
}

TEST_F(DialOnDemandTest, RearmWhileDisarmedArmsTheCountdown) {
    startUp();
    link->rearm();
    ticks(60);
    EXPECT_EQ(link->idleCount(), 0);
}

TEST_F(DialOnDemandTest, HangUpAtZeroWithNoHandleCallsNothing) {
    backend->setDialResult(8);
    startUp();
    identify();  // a failed dial: no handle
    ticks(60);
    ASSERT_EQ(link->idleCount(), 0);
    settle();
    EXPECT_THAT(backend->dialled(), ElementsAre("first"));
    EXPECT_THAT(backend->hungUp(), IsEmpty());
}

TEST_F(DialOnDemandTest, NoEntriesMeansNoDialButThenStillRunsPosted) {
    backend->setEntries({});
    startUp();
    bool done = false;
    link->InetConnect([&] { done = true; });
    EXPECT_FALSE(done);  // never inline: callers see one behaviour
    EXPECT_EQ(link->idleCount(), 60);
    ASSERT_TRUE(core.runUntil([&] { return done; }));

    ticks(60);
    settle();
    EXPECT_THAT(backend->dialled(), IsEmpty());
    EXPECT_THAT(backend->hungUp(), IsEmpty());
}

TEST_F(DialOnDemandTest, IdentificationsDuringADialWaitForThatDialWhileTheCoreGoesOn) {
    startUp();
    backend->closeGate();
    std::vector<std::string> ran;
    link->InetConnect([&] { ran.push_back("first pair"); });
    ASSERT_TRUE(backend->waitForDials(1));

    link->InetConnect([&] { ran.push_back("second pair"); });
    bool otherWork = false;
    asio::post(core.io, [&] { otherWork = true; });
    ASSERT_TRUE(core.runUntil([&] { return otherWork; }));
    ticks(100);  // the countdown holds during the dial
    core.poll();
    EXPECT_THAT(ran, IsEmpty());
    EXPECT_TRUE(link->dialing());
    EXPECT_EQ(link->idleCount(), 60);

    backend->openGate();
    ASSERT_TRUE(core.runUntil([&] { return ran.size() == 2; }));
    EXPECT_THAT(ran, ElementsAre("first pair", "second pair"));
    EXPECT_THAT(backend->dialled(), ElementsAre("first"));
    EXPECT_FALSE(link->dialing());
}

TEST_F(DialOnDemandTest, LaterIdentificationAsksAgainAndDialsOnlyIfTheLineIsNotUp) {
    startUp();
    identify();
    ticks(30);
    identify();  // up and ours: StartDUN dials nothing
    EXPECT_EQ(link->idleCount(), 60);
    EXPECT_THAT(backend->dialled(), ElementsAre("first"));

    backend->dropLink(1);  // the line dropped by itself
    identify();
    EXPECT_THAT(backend->calls(), ElementsAre("dial first", "hang-up 1", "dial first"));
}

TEST_F(DialOnDemandTest, EndingDuringADialInterruptsItAndNeverCallsThen) {
    startUp();
    backend->closeGate();
    bool called = false;
    link->InetConnect([&] { called = true; });
    ASSERT_TRUE(backend->waitForDials(1));

    link.reset();  // joins the dial thread
    core.runUntil([] { return false; }, 100ms);
    EXPECT_FALSE(called);
}

TEST_F(DialOnDemandTest, IdleTimerTicksOnItsOwn) {
    backend->setEntries({});
    startUp();
    link->startIdleTimer(1ms);
    identify();
    EXPECT_TRUE(core.runUntil([&] { return link->idleCount() <= 55; }));
}

TEST_F(DialOnDemandTest, ListingFailureLeavesNoEntriesAndIsReportedOnce) {
    backend->failListing("cannot read the entries");
    startUp();
    EXPECT_THAT(link->entryNames(), IsEmpty());
    EXPECT_EQ(problems.str(), "postwick: cannot read the entries; nothing will be dialled\n");
}

TEST_F(DialOnDemandTest, ConfigurationProblemIsReportedOnlyWhenThereIsSomethingToDial) {
    backend->setProblem("cannot run /usr/sbin/pppd");
    startUp();
    EXPECT_EQ(problems.str(), "postwick: cannot run /usr/sbin/pppd\n");

    backend->setEntries({});
    problems.str("");
    link->readEntryNames(problems);
    EXPECT_EQ(problems.str(), "");
}

// The whole way down: the countdown ends the pppd that the first identification started.
TEST(DialOnDemandOverPppd, DialsTheFirstPeerAndTheCountdownEndsIt) {
    fakes::TempDir bin;
    fakes::TempDir peers;
    fakes::StandInPppd standIn(bin.path(), fakes::StandInPppd::Mode::up);
    fakes::writeWhole(peers.path() / "provider", "");
    fakes::writeWhole(peers.path() / "backup", "");
    PppdSettings settings;
    settings.peersDir = peers.path();
    settings.pppd = standIn.program();
    settings.stopGrace = 2s;

    Core core;
    DialOnDemand link(core.io, std::make_unique<PppdBackend>(settings));
    std::ostringstream problems;
    link.disarmIdle();
    link.makeConnectionObject();
    link.readEntryNames(problems);
    ASSERT_THAT(link.entryNames(), ElementsAre("backup", "provider"));
    EXPECT_EQ(problems.str(), "");

    bool done = false;
    link.InetConnect([&] { done = true; });
    ASSERT_TRUE(core.runUntil([&] { return done; }, 10s));
    EXPECT_EQ(standIn.arguments(), (std::vector<std::string>{standIn.program().string(), "call",
                                                             "backup", "nodetach", "up_sdnotify"}));
    EXPECT_FALSE(fakes::noChildrenLeft());

    for (int i = 0; i < 60; ++i) link.tick();
    bool settled = false;
    link.afterDialWork([&] { settled = true; });
    ASSERT_TRUE(core.runUntil([&] { return settled; }, 10s));
    EXPECT_TRUE(standIn.gotSigterm());
    EXPECT_TRUE(fakes::noChildrenLeft());
}

TEST(DialOnDemandOverPppd, OnePppdForIdentificationsDuringItsDialWhileTheCoreGoesOn) {
    fakes::TempDir bin;
    fakes::TempDir peers;
    fakes::StandInPppd standIn(bin.path(), fakes::StandInPppd::Mode::upWhenReleased);
    fakes::writeWhole(peers.path() / "isp", "");
    PppdSettings settings;
    settings.peersDir = peers.path();
    settings.pppd = standIn.program();
    settings.stopGrace = 2s;

    Core core;
    DialOnDemand link(core.io, std::make_unique<PppdBackend>(settings));
    link.disarmIdle();
    link.makeConnectionObject();
    link.readEntryNames();
    int waited = 0;
    link.InetConnect([&] { ++waited; });
    link.InetConnect([&] { ++waited; });

    // The pppd runs and waits; the core meanwhile runs what is given to it.
    ASSERT_TRUE(core.runUntil([&] { return standIn.starts() == 1; }, 10s));
    for (int round = 0; round < 3; ++round) {
        bool ran = false;
        asio::post(core.io, [&] { ran = true; });
        ASSERT_TRUE(core.runUntil([&] { return ran; }));
    }
    EXPECT_EQ(waited, 0);

    standIn.release();
    ASSERT_TRUE(core.runUntil([&] { return waited == 2; }, 10s));
    EXPECT_EQ(standIn.starts(), 1);

    link.InetDisconnect();
    bool settled = false;
    link.afterDialWork([&] { settled = true; });
    ASSERT_TRUE(core.runUntil([&] { return settled; }, 10s));
    EXPECT_TRUE(fakes::noChildrenLeft());
}

// The machine reports no ppp interface up here, as when pppd names its link otherwise or
// has not configured it yet: the pppd of the held dial is what says the line is ours.
TEST(DialOnDemandOverPppd, NeverHoldsTwoDialsAndHangsTheHeldOneUpBeforeDiallingAgain) {
    fakes::TempDir bin;
    fakes::TempDir peers;
    fakes::TempDir net;
    fakes::StandInPppd standIn(bin.path(), fakes::StandInPppd::Mode::up);
    fakes::writeWhole(peers.path() / "isp", "");
    PppdSettings settings;
    settings.peersDir = peers.path();
    settings.pppd = standIn.program();
    settings.netClassDir = net.path();
    settings.stopGrace = 2s;

    Core core;
    DialOnDemand link(core.io, std::make_unique<PppdBackend>(settings));
    link.disarmIdle();
    link.makeConnectionObject();
    link.readEntryNames();
    auto identify = [&] {
        bool done = false;
        link.InetConnect([&] { done = true; });
        return core.runUntil([&] { return done; }, 10s);
    };
    // Whatever goes wrong, no stand-in outlives the test.
    struct EndAll {
        const fakes::StandInPppd& standIn;
        ~EndAll() {
            for (const pid_t pid : standIn.pids()) ::kill(pid, SIGKILL);
            while (!fakes::noChildrenLeft()) ::waitpid(-1, nullptr, 0);
        }
    } endAll{standIn};

    ASSERT_TRUE(identify());
    ASSERT_TRUE(identify());
    EXPECT_EQ(standIn.starts(), 1) << "a second pppd while the first still holds the line";

    // The first line drops by itself: its pppd ends.
    const auto first = standIn.pids();
    ASSERT_EQ(first.size(), 1u);
    ::kill(first[0], SIGTERM);
    for (int i = 0; i < 500 && !fakes::hasExited(first[0]); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fakes::hasExited(first[0]));

    ASSERT_TRUE(identify());
    EXPECT_EQ(standIn.starts(), 2);

    // The countdown's hang-up ends the pppd that is up now; nothing else is left.
    for (int i = 0; i < 60; ++i) link.tick();
    bool settled = false;
    link.afterDialWork([&] { settled = true; });
    ASSERT_TRUE(core.runUntil([&] { return settled; }, 10s));
    const auto all = standIn.pids();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(fakes::hasExited(all[1]));
    EXPECT_TRUE(fakes::noChildrenLeft());
}

TEST(DialOnDemandOverPppd, UnreadablePeersDirectoryIsReportedAndMissingOneIsNot) {
    fakes::TempDir dir;
    for (const bool missing : {true, false}) {
        PppdSettings settings;
        settings.peersDir = dir.path() / "peers";
        if (!missing) fakes::writeWhole(settings.peersDir, "not a directory");
        Core core;
        DialOnDemand link(core.io, std::make_unique<PppdBackend>(settings));
        std::ostringstream problems;
        link.makeConnectionObject();
        link.readEntryNames(problems);

        EXPECT_THAT(link.entryNames(), IsEmpty());
        if (missing) {
            EXPECT_EQ(problems.str(), "");
        } else {
            EXPECT_THAT(problems.str(), HasSubstr("peers directory " + settings.peersDir.string()));
        }
    }
}

}  // namespace
}  // namespace postwick::dialup
