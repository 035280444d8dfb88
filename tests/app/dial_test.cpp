// The dial as the pairs see it: a pair that waits for the line does not hold up a pair
// that is already relaying.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "app/core.h"
#include "dialup/stand_in_pppd.h"
#include "support/loopback.h"

namespace postwick::app {
namespace {

using namespace std::chrono_literals;
using dialup::fakes::StandInPppd;
using dialup::fakes::TempDir;
using testing::Peer;
using testing::Upstream;

// A POP3 server that greets and then answers every line with "+OK" and the line.
class EchoingPop3 {
  public:
    EchoingPop3() : acceptor_([this] { serve(); }) {}
    ~EchoingPop3() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : sessions_) t.join();
    }
    std::uint16_t port() const { return upstream_.port(); }
    int connections() const { return connections_; }

  private:
    void serve() {
        while (!stop_) {
            auto peer = upstream_.accept(100ms);
            if (!peer) continue;
            ++connections_;
            sessions_.emplace_back([this, peer = std::move(*peer)]() mutable {
                peer.send("+OK fake server ready\r\n");
                while (!stop_) {
                    const auto line = peer.readUntil("\r\n", 200ms);
                    if (peer.closed()) return;
                    if (!line.empty()) peer.send("+OK " + line);
                }
            });
        }
    }

    Upstream upstream_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::vector<std::thread> sessions_;
    std::thread acceptor_;
};

// With the pairs on the core thread, and on four loops: the dial is the core's either way,
// and its end goes back to the thread of each pair that waited for it.
class Dial : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Dial, aPairWaitingForTheLineDoesNotHoldUpOneThatIsRelaying) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "peers");
    dialup::fakes::writeWhole(dir.path() / "peers" / "isp", "");
    StandInPppd pppd(dir.path(), StandInPppd::Mode::upWhenReleased);
    EchoingPop3 server;
    const auto target = "127.0.0.1:" + std::to_string(server.port());
    dialup::fakes::writeWhole(dir.path() / "accounts.txt",
                              "ann\t" + target + "\tx\tann@x\nbob\t" + target + "\tx\tbob@x\n");

    Options options;
    options.headless = true;
    options.pop3Port = 0;
    options.smtpPort = 0;
    options.imapPort = std::nullopt;
    options.listen = {asio::ip::make_address("127.0.0.1")};
    options.accounts = dir.path() / "accounts.txt";
    options.peersDir = dir.path() / "peers";
    options.pppd = pppd.program();
    options.threads = GetParam();
    std::ostringstream problems;
    Core core(options, problems);
    core.startUp();
    const auto port = core.pop3().port();
    std::thread coreThread([&core] { core.io().run(); });

    // Bob identifies first: the line comes up, and his pair relays.
    pppd.release();
    auto bob = Peer::connectTo(port);
    EXPECT_EQ(bob.readUntil("\r\n"), "+OK 250\r\n");
    bob.send("USER bob\r\n");
    EXPECT_EQ(bob.readUntil("\r\n"), "+OK USER bob\r\n");
    EXPECT_EQ(pppd.starts(), 1);

    // Bob's line drops by itself (its pppd ends), and Ann identifies: a second dial,
    // which hangs.
    std::filesystem::remove(dir.path() / "record.release");
    const pid_t first = pppd.pids().at(0);
    ::kill(first, SIGTERM);
    for (int i = 0; i < 500 && !dialup::fakes::hasExited(first); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(dialup::fakes::hasExited(first));
    auto ann = Peer::connectTo(port);
    EXPECT_EQ(ann.readUntil("\r\n"), "+OK 250\r\n");
    ann.send("USER ann\r\n");
    for (int i = 0; i < 300 && pppd.starts() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(pppd.starts(), 2);

    for (const char* command : {"STAT\r\n", "LIST\r\n", "NOOP\r\n"}) {
        bob.send(command);
        EXPECT_EQ(bob.readUntil("\r\n", 2s), std::string("+OK ") + command);
    }
    EXPECT_TRUE(ann.quietFor(100ms));
    EXPECT_EQ(server.connections(), 1);

    pppd.release();
    EXPECT_EQ(ann.readUntil("\r\n"), "+OK USER ann\r\n");
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(pppd.arguments(), (std::vector<std::string>{pppd.program().string(), "call", "isp",
                                                          "nodetach", "up_sdnotify"}));

    core.io().stop();
    coreThread.join();
    // The program never hangs up on its way out; the stand-ins must not outlive the test.
    std::istringstream pids(dialup::fakes::readWhole(dir.path() / "record.starts").value_or(""));
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGTERM);
}

// When the countdown hangs the line up, the pairs routed over it end, IMAP as POP3; a
// client that has not named its account yet goes on.
TEST_P(Dial, aHangUpEndsThePairsRoutedOverTheLine) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "peers");
    dialup::fakes::writeWhole(dir.path() / "peers" / "isp", "");
    StandInPppd pppd(dir.path(), StandInPppd::Mode::up);
    EchoingPop3 pop3;
    Upstream imap;
    dialup::fakes::writeWhole(dir.path() / "accounts.txt",
                              "ann\t127.0.0.1:" + std::to_string(pop3.port()) +
                                  "\tx\tann@x\t127.0.0.1:" + std::to_string(imap.port()) + "\n");

    Options options;
    options.headless = true;
    options.pop3Port = 0;
    options.smtpPort = 0;
    options.imapPort = 0;
    options.listen = {asio::ip::make_address("127.0.0.1")};
    options.accounts = dir.path() / "accounts.txt";
    options.peersDir = dir.path() / "peers";
    options.pppd = pppd.program();
    options.threads = GetParam();
    std::ostringstream problems;
    Core core(options, problems);
    core.startUp();
    ASSERT_NE(core.imap(), nullptr);
    std::thread coreThread([&core] { core.io().run(); });

    auto popClient = Peer::connectTo(core.pop3().port());
    EXPECT_EQ(popClient.readUntil("\r\n"), "+OK 250\r\n");
    popClient.send("USER ann\r\n");
    EXPECT_EQ(popClient.readUntil("\r\n"), "+OK USER ann\r\n");
    EXPECT_EQ(pppd.starts(), 1);

    auto imapClient = Peer::connectTo(core.imap()->port());
    EXPECT_NE(imapClient.readUntil("\r\n").find("ready"), std::string::npos);
    imapClient.send("a1 LOGIN ann pw\r\n");
    auto imapServer = imap.accept();
    ASSERT_TRUE(imapServer);
    imapServer->send("* OK fake IMAP server\r\n");
    EXPECT_EQ(imapServer->readUntil("\r\n"), "a1 LOGIN ann pw\r\n");
    imapServer->send("a1 OK logged in\r\n");
    EXPECT_EQ(imapClient.readUntil("\r\n"), "a1 OK logged in\r\n");

    auto waiting = Peer::connectTo(core.pop3().port());
    EXPECT_EQ(waiting.readUntil("\r\n"), "+OK 250\r\n");

    // Sixty ticks of the countdown, on the core thread, as its timer would give them.
    asio::post(core.io(), [&core] {
        for (int i = 0; i < dialup::DialOnDemand::idleTicks; ++i) core.dialUp().tick();
    });
    EXPECT_EQ(popClient.readToEnd(), "");
    EXPECT_EQ(imapClient.readToEnd(), "");
    EXPECT_EQ(imapServer->readToEnd(), "");
    waiting.send("CAPA\r\n");
    EXPECT_EQ(waiting.readUntil("\r\n"), "+OK capability list follows\r\n");

    core.io().stop();
    coreThread.join();
    std::istringstream pids(dialup::fakes::readWhole(dir.path() / "record.starts").value_or(""));
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Loops, Dial, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return "threads" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace postwick::app
