#include "dialup/pppd_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>

#include "dialup/stand_in_pppd.h"

namespace postwick::dialup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::noChildrenLeft;
using fakes::readWhole;
using fakes::StandInPppd;
using fakes::TempDir;
using fakes::writeWhole;
using Mode = StandInPppd::Mode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class PppdBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(StandInPppd::python)) << "the stand-in pppd needs python3";
        ASSERT_TRUE(noChildrenLeft()) << "a child of an earlier test is still about";
    }
    void TearDown() override { EXPECT_TRUE(noChildrenLeft()) << "a pppd was left unreaped"; }

    PppdBackend backendFor(const StandInPppd& standIn) {
        PppdSettings settings;
        settings.pppd = standIn.program();
        settings.peersDir = dir.path() / "peers";
        settings.dialTimeout = 5s;  // well past a Python start on a loaded machine
        settings.stopGrace = 2s;
        return PppdBackend(settings);
    }

    std::vector<std::string> expectedArguments(const StandInPppd& standIn,
                                               const std::string& name) {
        return {standIn.program().string(), "call", name, "nodetach", "up_sdnotify"};
    }

    TempDir dir;
};

TEST_F(PppdBackendTest, DialStartsPppdWithItsArgumentsAndSucceedsOnReady) {
    StandInPppd standIn(dir.path(), Mode::up);
    PppdBackend backend = backendFor(standIn);

    const DialOutcome outcome = backend.dial("isp");

    EXPECT_EQ(outcome.result, 0);
    EXPECT_NE(outcome.handle, 0);
    EXPECT_EQ(standIn.arguments(), expectedArguments(standIn, "isp"));
    EXPECT_THAT(standIn.notifySocket(), StartsWith("@"));
    EXPECT_EQ(backend.hangUp(outcome.handle), 0);
}

TEST_F(PppdBackendTest, ChildInheritsNoDescriptorBeyondTheStandardThree) {
    // As a listening socket of the program would be: no close-on-exec.
    const int leaked = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(leaked, 3);
    StandInPppd standIn(dir.path(), Mode::exit, 3);
    PppdBackend backend = backendFor(standIn);

    backend.dial("isp");
    ::close(leaked);

    EXPECT_EQ(standIn.openDescriptors(), "");
}

struct EndingCase {
    const char* name;
    Mode mode;
    int status;
    DialResult expected;
};

class DialEndingTest : public PppdBackendTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(DialEndingTest, ExitBeforeTheLinkIsUpFailsWithItsCode) {
    const auto& row = GetParam();
    StandInPppd standIn(dir.path(), row.mode, row.status);
    PppdBackend backend = backendFor(standIn);

    const DialOutcome outcome = backend.dial("isp");

    EXPECT_EQ(outcome.result, row.expected);
    EXPECT_EQ(outcome.handle, 0);
    EXPECT_EQ(standIn.arguments(), expectedArguments(standIn, "isp"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DialEndingTest,
    ::testing::Values(EndingCase{"OptionError", Mode::exit, 2, 2},
                      EndingCase{"ConnectScriptFailed", Mode::exit, 8, 8},
                      EndingCase{"HighStatus", Mode::exit, 255, 255},
                      // pppd says 0 when it detached; before the link came up that is no success.
                      EndingCase{"StatusZero", Mode::exit, 0, PppdBackend::exitedWithoutLink},
                      EndingCase{"Signal", Mode::killedBySignal, 0,
                                 PppdBackend::killedBySignalBase + SIGUSR1}),
    [](const auto& info) { return std::string(info.param.name); });

// What a user reads when a dial fails: pppd's documented meaning, never a bare code.
TEST(PppdBackendWords, FailuresAreDescribedInWords) {
    PppdSettings settings;
    settings.pppd = "/usr/sbin/pppd";
    settings.dialTimeout = 90s;
    PppdBackend backend(settings);
    const struct {
        DialResult result;
        const char* text;
    } cases[] = {
        {6, "pppd exited with status 6 (the serial port could not be locked)"},
        {8, "pppd exited with status 8 (the connect script failed)"},
        {19, "pppd exited with status 19 (we failed to authenticate ourselves to the peer)"},
        {2, "pppd exited with status 2 (an error in the options given)"},
        {42, "pppd exited with status 42"},  // not one that pppd documents
        {PppdBackend::dialTimedOut, "timed out after 90 s"},
        {PppdBackend::exitedWithoutLink, "pppd ended before the link came up"},
        {PppdBackend::cannotStart, "/usr/sbin/pppd could not be started"},
        {PppdBackend::killedBySignalBase + SIGKILL, "pppd was ended by signal 9 (Killed)"},
    };
    for (const auto& c : cases) EXPECT_EQ(backend.describeFailure(c.result), c.text) << c.result;

    settings.dialTimeout = 1500ms;
    EXPECT_EQ(PppdBackend(settings).describeFailure(PppdBackend::dialTimedOut),
              "timed out after 1.5 s");
}

TEST_F(PppdBackendTest, MissingProgramFailsAndIsReportedAsAProblem) {
    PppdSettings settings;
    settings.pppd = dir.path() / "no-such-pppd";
    PppdBackend backend(settings);

    EXPECT_EQ(backend.dial("isp").result, PppdBackend::cannotStart);
    EXPECT_THAT(backend.configurationProblem(), ::testing::HasSubstr("no-such-pppd"));

    StandInPppd standIn(dir.path(), Mode::exit, 1);
    EXPECT_EQ(backendFor(standIn).configurationProblem(), "");
}

// The time bound stops the child, whether or not it gives in to SIGTERM, and reaps it
// (TearDown checks that nothing is left).
TEST_F(PppdBackendTest, DialThatNeverReportsEndsAtTheTimeBound) {
    for (const Mode mode : {Mode::hang, Mode::hangStubborn}) {
        SCOPED_TRACE(static_cast<int>(mode));
        StandInPppd standIn(dir.path(), mode);
        PppdSettings settings;
        settings.pppd = standIn.program();
        settings.dialTimeout = 300ms;
        settings.stopGrace = 100ms;
        PppdBackend backend(settings);

        const auto start = std::chrono::steady_clock::now();
        const DialOutcome outcome = backend.dial("isp");
        const auto took = std::chrono::steady_clock::now() - start;

        EXPECT_EQ(outcome.result, PppdBackend::dialTimedOut);
        EXPECT_EQ(outcome.handle, 0);
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 3s);
        EXPECT_TRUE(noChildrenLeft());
    }
}

TEST_F(PppdBackendTest, ReadyFromAnyOtherProcessThanTheChildDoesNotCount) {
    StandInPppd standIn(dir.path(), Mode::readyFromOther);
    PppdSettings settings;
    settings.pppd = standIn.program();
    settings.dialTimeout = 1s;
    settings.stopGrace = 1s;
    PppdBackend backend(settings);

    const DialOutcome outcome = backend.dial("isp");
    EXPECT_EQ(outcome.result, PppdBackend::dialTimedOut);
    if (outcome.result == 0) backend.hangUp(outcome.handle);
}

TEST_F(PppdBackendTest, HangUpEndsPppdWithSigtermAndReapsIt) {
    StandInPppd standIn(dir.path(), Mode::up);
    PppdBackend backend = backendFor(standIn);
    const DialOutcome outcome = backend.dial("isp");
    ASSERT_EQ(outcome.result, 0);
    ASSERT_FALSE(noChildrenLeft());

    EXPECT_EQ(backend.hangUp(outcome.handle), 0);
    EXPECT_TRUE(standIn.gotSigterm());
    EXPECT_TRUE(noChildrenLeft());
    EXPECT_EQ(backend.hangUp(outcome.handle), PppdBackend::unknownHandle);
}

TEST_F(PppdBackendTest, HangUpKillsAPppdThatIgnoresSigtermAfterTheGrace) {
    StandInPppd standIn(dir.path(), Mode::upStubborn);
    PppdSettings settings;
    settings.pppd = standIn.program();
    settings.dialTimeout = 5s;
    settings.stopGrace = 100ms;
    PppdBackend backend(settings);
    const DialOutcome outcome = backend.dial("isp");
    ASSERT_EQ(outcome.result, 0);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(backend.hangUp(outcome.handle), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_TRUE(noChildrenLeft());
}

TEST_F(PppdBackendTest, HangUpOfALineThatDroppedByItselfSucceeds) {
    StandInPppd standIn(dir.path(), Mode::upThenDrop);
    PppdBackend backend = backendFor(standIn);
    const DialOutcome outcome = backend.dial("isp");
    ASSERT_EQ(outcome.result, 0);
    // The stand-in drops the line just after reporting it up; the hang-up must come after.
    std::istringstream starts(readWhole(dir.path() / "record.starts").value_or(""));
    pid_t pid = 0;
    ASSERT_TRUE(starts >> pid);
    const auto stat = "/proc/" + std::to_string(pid) + "/stat";
    auto exited = [&] {
        const auto text = readWhole(stat).value_or("");
        const auto close = text.rfind(')');
        return close == std::string::npos || text.substr(close + 2, 1) == "Z";
    };
    for (int i = 0; i < 500 && !exited(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(exited());

    EXPECT_EQ(backend.hangUp(outcome.handle), 0);
    EXPECT_FALSE(standIn.gotSigterm());
}

TEST_F(PppdBackendTest, LinkOfADialIsUpWhileItsPppdRuns) {
    StandInPppd standIn(dir.path(), Mode::up);
    PppdBackend backend = backendFor(standIn);
    const DialOutcome first = backend.dial("isp");
    const DialOutcome second = backend.dial("isp");
    ASSERT_EQ(first.result, 0);
    ASSERT_EQ(second.result, 0);
    const auto pids = standIn.pids();
    ASSERT_EQ(pids.size(), 2u);

    EXPECT_TRUE(backend.linkUp(first.handle));
    EXPECT_TRUE(backend.linkUp(second.handle));
    EXPECT_FALSE(backend.linkUp(second.handle + 1));

    // The first drops by itself; the second is hung up.
    ::kill(pids[0], SIGTERM);
    for (int i = 0; i < 500 && !fakes::hasExited(pids[0]); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(backend.linkUp(first.handle));
    EXPECT_TRUE(backend.linkUp(second.handle));
    EXPECT_EQ(backend.hangUp(second.handle), 0);
    EXPECT_FALSE(backend.linkUp(second.handle));
    EXPECT_EQ(backend.hangUp(first.handle), 0);
}

TEST_F(PppdBackendTest, HangUpOfAHandleNeverGivenOutFails) {
    PppdBackend backend;
    EXPECT_EQ(backend.hangUp(1), PppdBackend::unknownHandle);
}

TEST_F(PppdBackendTest, NamesWithBlanksAndShellCharactersPassAsOneArgument) {
    const fs::path marker = dir.path() / "marker";
    const std::string touch = "touch " + marker.string();
    StandInPppd standIn(dir.path(), Mode::exit, 3);
    PppdBackend backend = backendFor(standIn);

    for (const std::string& name : std::vector<std::string>{
             "my isp", "$(" + touch + ")", "`" + touch + "`", "a;" + touch, "a|" + touch,
             "a && " + touch, "it's", "say \"hi\"", "tab\there", "-d", "*", "new\nline"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(backend.dial(name).result, 3);
        EXPECT_EQ(standIn.arguments(), expectedArguments(standIn, name));
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(PppdBackendTest, EntriesAreThePeersRegularFilesInByteOrder) {
    const fs::path peers = dir.path() / "peers";
    fs::create_directories(peers / "subdir");
    for (const char* name :
         {"alpha", "Zed", "_x", "b c", "\xc3\xa9t\xc3\xa9", ".hidden", "alpha~", "alpha.bak",
          "alpha.old", "alpha.orig", "alpha.rej", "alpha.swp", "alpha.dpkg-old", "alpha.dpkg-dist",
          "alpha.ucf-new", "#alpha#", "provider.conf"}) {
        writeWhole(peers / name, "noauth\n");
    }
    fs::create_symlink(peers / "alpha", peers / "linked");
    fs::create_symlink(peers / "gone", peers / "broken");
    PppdSettings settings;
    settings.peersDir = peers;

    EXPECT_THAT(
        PppdBackend(settings).listEntries(),
        ElementsAre("Zed", "_x", "alpha", "b c", "linked", "provider.conf", "\xc3\xa9t\xc3\xa9"));
}

TEST_F(PppdBackendTest, NoPeersDirectoryMeansNoEntriesButAnUnreadableOneThrows) {
    PppdSettings settings;
    settings.peersDir = dir.path() / "missing";
    EXPECT_THAT(PppdBackend(settings).listEntries(), IsEmpty());

    settings.peersDir = dir.path() / "a-file";
    writeWhole(settings.peersDir, "");
    EXPECT_THROW(PppdBackend(settings).listEntries(), std::system_error);
}

TEST_F(PppdBackendTest, RemoteAccessIsAnInterfaceOfPppTypeThatIsUp) {
    const fs::path net = dir.path() / "net";
    auto interface = [&](const std::string& name, const std::string& type,
                         const std::string& flags) {
        fs::create_directories(net / name);
        writeWhole(net / name / "type", type + "\n");
        writeWhole(net / name / "flags", flags + "\n");
    };
    PppdSettings settings;
    settings.netClassDir = net;
    PppdBackend backend(settings);

    EXPECT_FALSE(backend.remoteAccessUp());  // no such directory
    interface("lo", "772", "0x9");
    interface("eth0", "1", "0x1003");
    EXPECT_FALSE(backend.remoteAccessUp());
    interface("ppp0", "512", "0x1090");  // there, but down
    EXPECT_FALSE(backend.remoteAccessUp());
    interface("ppp1", "512", "garbage");
    EXPECT_FALSE(backend.remoteAccessUp());
    interface("isp-link", "512", "0x10d1");  // pppd's ifname may call it anything
    EXPECT_TRUE(backend.remoteAccessUp());
}

}  // namespace
}  // namespace postwick::dialup
