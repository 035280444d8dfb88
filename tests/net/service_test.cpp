// Pairs over real loopback sockets, with a small line-based conversation that lets each
// test say what the pair should do.
#include "net/service.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <asio/post.hpp>
#include <asio/ssl/context.hpp>
#include <atomic>
#include <mutex>
#include <set>

#include "net/blocking_resolver.h"
#include "net/event_threads.h"
#include "net/host_lookup.h"
#include "support/descriptors.h"
#include "support/loopback.h"

namespace postwick::net {
namespace {

using namespace std::chrono_literals;
using testing::CoreThread;
using testing::Peer;
using testing::Upstream;

// Commands, one a line: CONNECT (to the fake upstream, relaying at once), CONNECT-QUIET
// (connect, but wait for the server forever), CONNECT-TLS (connect and secure, then relay),
// CONNECT-TO name (the fake upstream's port at that name), SPLICE (connect, relaying and passing
// through at once), SPLICE-AHEAD n (the same, n pattern bytes queued for the client
// first), HOLD (read the client no more), BYE (reply, then end
// the pair), BIG n (send n pattern bytes, then end the pair). Other lines are answered "<count>
// line" until the server is connected; from then on every byte goes to the server.
class TestConversation final : public Conversation {
  public:
    TestConversation(PairActions& pair, std::uint16_t upstreamPort)
        : pair_(pair), upstreamPort_(upstreamPort) {}

    void clientAccepted() override { pair_.sendToClient("HELLO\r\n"); }

    // Blocks a conversation saw once its server was connected: none after passing through.
    static inline std::atomic<std::size_t> blocksSeenConnected{0};

    void clientData(std::string_view block) override {
        if (connected_) {
            ++blocksSeenConnected;
            pair_.sendToServer(block);
            return;
        }
        pending_.append(block);
        std::size_t start = 0;
        for (auto end = pending_.find('\n'); end != std::string::npos;
             end = pending_.find('\n', start)) {
            command(pending_.substr(start, end + 1 - start));
            start = end + 1;
        }
        pending_.erase(0, start);
    }

    void serverConnected() override {
        connected_ = true;
        if (!quiet_) pair_.relaying();
        pair_.sendToClient("CONNECTED\r\n");
        pair_.sendToServer(pending_);
        if (ahead_) pair_.sendToClient(pattern(ahead_));
        if (splice_) pair_.passThrough();
    }
    void serverData(std::string_view block) override {
        ++blocksSeenConnected;
        pair_.sendToClient(block);
    }
    void serverEnded(std::string_view why) override {
        pair_.sendToClient("ENDED " + std::string(why) + "\r\n");
    }

  private:
    void command(const std::string& line) {
        if (line == "CONNECT\r\n" || line == "CONNECT-QUIET\r\n" || line == "CONNECT-TLS\r\n" ||
            line == "SPLICE\r\n" || line.rfind("SPLICE-AHEAD ", 0) == 0) {
            quiet_ = line == "CONNECT-QUIET\r\n";
            splice_ = line.rfind("SPLICE", 0) == 0;
            const bool tls = line == "CONNECT-TLS\r\n";
            if (line.rfind("SPLICE-AHEAD ", 0) == 0) ahead_ = std::stoul(line.substr(13));
            pair_.inetConnect(
                [this, tls] { pair_.connectServer("127.0.0.1", upstreamPort_, tls); });
        } else if (line.rfind("CONNECT-TO ", 0) == 0) {
            pair_.inetConnect([this, name = line.substr(11, line.size() - 13)] {
                pair_.connectServer(name, upstreamPort_);
            });
        } else if (line == "HOLD\r\n") {
            pair_.holdClient(true);
        } else if (line == "BYE\r\n") {
            pair_.sendToClient("BYE\r\n");
            pair_.endPair();
        } else if (line.rfind("BIG ", 0) == 0) {
            pair_.sendToClient(pattern(std::stoul(line.substr(4))));
            pair_.endPair();
        } else {
            pair_.sendToClient(std::to_string(++lines_) + " " + line);
        }
    }

  public:
    static std::string pattern(std::size_t n) {
        std::string bytes(n, '\0');
        for (std::size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        return bytes;
    }

  private:
    PairActions& pair_;
    std::uint16_t upstreamPort_;
    std::string pending_;
    int lines_ = 0;
    bool connected_ = false;
    bool quiet_ = false;
    bool splice_ = false;
    std::size_t ahead_ = 0;  // bytes queued for the client before passing through
};

// Every case with the pairs on the accepting thread, and spread over four event loops.
class ServiceTest : public ::testing::TestWithParam<std::size_t> {
  protected:
    void open(TeardownOrder order = TeardownOrder::clientFirst, std::int16_t highestKey = 32767,
              AccessPolicy access = AccessPolicy::privateNetworks(),
              std::chrono::milliseconds idleTimeout = 10s) {
        access_ = std::move(access);
        pairSettings_.hostName = "gateway.test";
        pairSettings_.linger = 2s;
        pairSettings_.idleTimeout = idleTimeout;
        pairSettings_.serverTimeout = 2s;
        ServiceSettings settings;
        settings.name = "TEST";
        settings.teardown = order;
        settings.refusedReply = "NO not from your address\r\n";
        settings.busyReply = "BUSY try later\r\n";
        settings.idleReply = "IDLE too long\r\n";
        settings.slowLoginReply = "SLOW log in sooner\r\n";
        settings.tooManyReply = "MANY from your address\r\n";
        settings.highestKey = highestKey;
        settings.makeConversation = [port =
                                         target_ ? target_ : upstream_.port()](PairActions& pair) {
            return std::make_unique<TestConversation>(pair, port);
        };
        core_.run([&] {
            endService();
            threads_ = std::make_unique<EventThreads>(core_.io, GetParam());
            pairSettings_.threads = threads_.get();
            service_ = std::make_unique<Service>(core_.io, settings, pairSettings_, access_);
            const auto failures = service_->listen({}, 0);
            EXPECT_TRUE(failures.empty());
        });
        port_ = core_.run([&] { return service_->port(); });
    }

    void TearDown() override {
        core_.run([&] { endService(); });
        core_.run([] {});  // the loops' own end, queued behind the accepts
    }

    // As the program ends: the further loops stop before their pairs go. They go
    // themselves only once the core has been told that its pending accepts are
    // abandoned: each of those holds a socket of the loop it was to go to.
    void endService() {
        if (threads_) threads_->stop();
        service_.reset();
        asio::post(core_.io, [loops = std::shared_ptr<EventThreads>(std::move(threads_))] {});
    }

    Peer client() {
        auto peer = Peer::connectTo(port_);
        EXPECT_EQ(peer.read(7), "HELLO\r\n");
        return peer;
    }

    std::size_t pairCount() {
        return core_.run([&] { return service_->pairCount(); });
    }

    // Pair state changes on the core thread right after the socket event that causes it.
    bool eventually(const std::function<bool()>& condition) {
        for (int i = 0; i < 500; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    Upstream upstream_;
    std::uint16_t target_ = 0;  // the server CONNECT goes to, when not upstream_
    CoreThread core_;
    PairSettings pairSettings_;
    AccessPolicy access_;
    std::unique_ptr<EventThreads> threads_;
    std::unique_ptr<Service> service_;
    std::uint16_t port_ = 0;
};

TEST_P(ServiceTest, greetsAndThenWaitsForTheClient) {
    open();
    auto peer = Peer::connectTo(port_);
    EXPECT_EQ(peer.read(7), "HELLO\r\n");
    EXPECT_TRUE(peer.quietFor(200ms));
    peer.send("ping\r\n");
    EXPECT_EQ(peer.readUntil("\n"), "1 ping\r\n");
}

TEST_P(ServiceTest, servesIPv4AndIPv6ClientsOnAllAddresses) {
    open();
    auto v4 = Peer::connectTo(port_, "127.0.0.1");
    EXPECT_EQ(v4.read(7), "HELLO\r\n");
    try {
        auto v6 = Peer::connectTo(port_, "::1");
        EXPECT_EQ(v6.read(7), "HELLO\r\n");
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    }
}

TEST_P(ServiceTest, aClientThatLeavesFreesItsKeyAndTheNextGetsFreshState) {
    open();
    {
        auto first = client();
        first.send("a\r\nb\r\n");
        EXPECT_EQ(first.readUntil("2 b\r\n"), "1 a\r\n2 b\r\n");
        EXPECT_TRUE(core_.run([&] { return service_->hasPair(1); }));
    }
    ASSERT_TRUE(eventually([&] { return pairCount() == 0; }));
    auto second = client();
    EXPECT_TRUE(core_.run([&] { return service_->hasPair(1); }));
    second.send("c\r\n");
    EXPECT_EQ(second.readUntil("\n"), "1 c\r\n");  // counting from 1 again
}

// One log tells conversations apart: a pair's key is used again at once, its number in the
// log never.
TEST_P(ServiceTest, aPairsNumberInTheLogIsNeverThatOfAnEarlierOne) {
    std::vector<std::string> log;
    std::mutex logged;
    pairSettings_.verbose = [&](std::string_view line) {
        std::lock_guard lock(logged);
        log.emplace_back(line);
    };
    open();
    for (int i = 0; i < 3; ++i) {
        auto peer = client();
        EXPECT_TRUE(core_.run([&] { return service_->hasPair(1); }));
        peer.send("BYE\r\n");
        EXPECT_EQ(peer.readToEnd(), "BYE\r\n");
        ASSERT_TRUE(eventually([&] { return pairCount() == 0; }));
    }
    std::lock_guard lock(logged);
    std::set<std::string> accepted, ended;
    for (const auto& line : log) {
        const auto colon = line.find(": ");
        if (!line.starts_with("TEST pair ") || colon == std::string::npos) continue;
        const auto label = line.substr(0, colon);
        if (line.find(": client ") != std::string::npos) accepted.insert(label);
        if (line.find(": ended; ") != std::string::npos) ended.insert(label);
    }
    EXPECT_EQ(accepted.size(), 3u) << ::testing::PrintToString(log);
    EXPECT_EQ(ended, accepted);
}

TEST_P(ServiceTest, twoClientsGetTwoIndependentPairs) {
    open();
    auto one = client();
    auto two = client();
    one.send("CONNECT\r\n");
    auto serverOne = upstream_.accept();
    ASSERT_TRUE(serverOne);
    EXPECT_EQ(one.readUntil("\n"), "CONNECTED\r\n");
    two.send("x\r\n");
    EXPECT_EQ(two.readUntil("\n"), "1 x\r\n");
    one.send("for the server\r\n");
    EXPECT_EQ(serverOne->read(16), "for the server\r\n");
    serverOne->send("for one only\r\n");
    EXPECT_EQ(one.readUntil("\n"), "for one only\r\n");
    EXPECT_TRUE(two.quietFor(100ms));
    EXPECT_TRUE(core_.run([&] { return service_->hasPair(1) && service_->hasPair(2); }));
}

// When the line under them goes down, routed pairs end and their clients see it; a pair
// still answered by the relay itself keeps its client.
TEST_P(ServiceTest, endingRoutedPairsLeavesUnidentifiedOnesAlone) {
    open();
    auto routed = client();
    routed.send("CONNECT\r\n");
    auto server = upstream_.accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(routed.readUntil("\n"), "CONNECTED\r\n");
    auto unrouted = client();
    ASSERT_EQ(pairCount(), 2u);

    core_.run([&] { service_->endRoutedPairs(); });
    EXPECT_EQ(routed.readToEnd(), "");
    EXPECT_EQ(server->readToEnd(), "");
    ASSERT_TRUE(eventually([&] { return pairCount() == 1; }));
    unrouted.send("still here\r\n");
    EXPECT_EQ(unrouted.readUntil("\n"), "1 still here\r\n");
}

// Whichever side ends, both connections end, for both teardown orders; what was queued
// for the client before the end still reaches it.
TEST_P(ServiceTest, eitherSideEndingEndsThePair) {
    for (auto order : {TeardownOrder::clientFirst, TeardownOrder::serverFirst}) {
        SCOPED_TRACE(order == TeardownOrder::clientFirst ? "client first" : "server first");
        open(order);
        {
            auto peer = client();
            peer.send("CONNECT\r\n");
            auto server = upstream_.accept();
            ASSERT_TRUE(server);
            EXPECT_EQ(peer.readUntil("\n"), "CONNECTED\r\n");
            server->send("last words\r\n");
            EXPECT_EQ(peer.readUntil("\n"), "last words\r\n");
            server.reset();  // the server closes
            EXPECT_EQ(peer.readToEnd(), "ENDED the server closed the connection\r\n");
        }
        {
            auto peer = client();
            peer.send("CONNECT\r\n");
            auto server = upstream_.accept();
            ASSERT_TRUE(server);
            EXPECT_EQ(peer.readUntil("\n"), "CONNECTED\r\n");
            peer.send("QUIT\r\n");
            peer = Peer();  // the client closes
            EXPECT_EQ(server->readToEnd(), "QUIT\r\n");
        }
        {
            // A reset from the client ends the pair as well.
            auto peer = client();
            peer.send("CONNECT\r\n");
            auto server = upstream_.accept();
            ASSERT_TRUE(server);
            EXPECT_EQ(peer.readUntil("\n"), "CONNECTED\r\n");
            linger reset{1, 0};
            ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            peer = Peer();
            EXPECT_TRUE(server->readToEnd());
        }
        EXPECT_TRUE(eventually([&] { return pairCount() == 0; }));
    }
}

TEST_P(ServiceTest, anUnreachableServerEndsThePairWithAReason) {
    {
        Upstream gone;
        target_ = gone.port();
    }
    open();
    auto peer = client();
    peer.send("CONNECT\r\n");
    const auto rest = peer.readToEnd();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->rfind("ENDED connect: ", 0), 0u) << *rest;
}

TEST_P(ServiceTest, aConnectionThatHangsEndsThePairWithinTheBound) {
    Upstream blackHole(0);
    // Fill its accept queue: further connection requests get no answer at all.
    std::vector<Peer> queued;
    for (int i = 0; i < 4; ++i) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(blackHole.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        queued.emplace_back(fd);
    }
    target_ = blackHole.port();
    open();
    core_.run([&] { pairSettings_.serverTimeout = 400ms; });
    auto peer = client();
    const auto started = std::chrono::steady_clock::now();
    peer.send("CONNECT\r\n");
    const auto rest = peer.readToEnd(5s);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "ENDED connect: Connection timed out\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_P(ServiceTest, whatIsQueuedIsDeliveredBeforeTheClose) {
    open();
    auto peer = client();
    const std::size_t size = 32 * 1024 * 1024;  // more than the kernel's buffers take
    peer.send("BIG " + std::to_string(size) + "\r\n");
    // The pair ends at once, with much of the reply still queued: the client reads later.
    ASSERT_TRUE(eventually([&] { return pairCount() == 0; }));
    const auto got = peer.readToEnd(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), size);
    EXPECT_TRUE(*got == TestConversation::pattern(size));
}

// A server that sends faster than its client reads: the pair stops reading the server, so
// memory stays bounded, and nothing is lost.
TEST_P(ServiceTest, aSlowClientHoldsBackTheServerWithoutLosingBytes) {
    open();
    auto peer = client();
    peer.send("CONNECT\r\n");
    auto server = upstream_.accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(peer.readUntil("\n"), "CONNECTED\r\n");

    const std::size_t total = 64 * 1024 * 1024;
    const std::string data = TestConversation::pattern(total);
    std::size_t pushed = 0;
    ::fcntl(server->fd(), F_SETFL, O_NONBLOCK);
    for (int idle = 0; pushed < total && idle < 50;) {
        const auto n = ::send(server->fd(), data.data() + pushed,
                              std::min<std::size_t>(65536, total - pushed), MSG_NOSIGNAL);
        if (n > 0) {
            pushed += static_cast<std::size_t>(n);
            idle = 0;
        } else {
            ++idle;
            std::this_thread::sleep_for(10ms);
        }
    }
    // The kernel's buffers on both hops plus the pair's bounded queue; far below the total.
    EXPECT_LT(pushed, 24u * 1024 * 1024);

    ::fcntl(server->fd(), F_SETFL, 0);
    std::thread writer([&] { server->send(std::string_view(data).substr(pushed)); });
    const auto got = peer.read(total, 30s);
    writer.join();
    EXPECT_EQ(got.size(), total);
    EXPECT_TRUE(got == data);
}

TEST_P(ServiceTest, clientsOutsideTheAllowedRangesAreTurnedAway) {
    open(TeardownOrder::clientFirst, 32767, AccessPolicy{});
    auto peer = Peer::connectTo(port_);
    EXPECT_EQ(peer.readToEnd(), "NO not from your address\r\n");
    EXPECT_EQ(pairCount(), 0u);
}

TEST_P(ServiceTest, whenEveryKeyIsTakenTheNextClientIsToldAndTheListenerGoesOn) {
    open(TeardownOrder::clientFirst, 1);
    auto first = client();
    {
        auto second = Peer::connectTo(port_);
        EXPECT_EQ(second.readToEnd(), "BUSY try later\r\n");
    }
    first.send("BYE\r\n");
    EXPECT_EQ(first.readToEnd(), "BYE\r\n");
    ASSERT_TRUE(eventually([&] { return pairCount() == 0; }));
    auto third = client();
    third.send("z\r\n");
    EXPECT_EQ(third.readUntil("\n"), "1 z\r\n");
}

TEST_P(ServiceTest, aClientSilentTooLongBeforeItIsIdentifiedIsToldAndLetGo) {
    open(TeardownOrder::clientFirst, 32767, AccessPolicy::privateNetworks(), 300ms);
    auto silent = client();
    auto talking = client();
    // Talking keeps a client from timing out, as long as it talks.
    for (int i = 1; i <= 4; ++i) {
        std::this_thread::sleep_for(100ms);
        talking.send("still here\r\n");
        EXPECT_EQ(talking.readUntil("\n"), std::to_string(i) + " still here\r\n");
    }
    EXPECT_EQ(silent.readToEnd(2s), "IDLE too long\r\n");
    // Once identified the idle bound no longer applies.
    talking.send("CONNECT\r\n");
    auto server = upstream_.accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(talking.readUntil("\n"), "CONNECTED\r\n");
    EXPECT_TRUE(talking.quietFor(600ms));
}

TEST_P(ServiceTest, aServerThatNeverAnswersEndsThePairWithinTheBound) {
    open();
    core_.run([&] { pairSettings_.serverTimeout = 300ms; });
    auto peer = client();
    peer.send("CONNECT-QUIET\r\n");
    auto server = upstream_.accept();  // accepts, and says nothing
    ASSERT_TRUE(server);
    EXPECT_EQ(peer.readUntil("\n"), "CONNECTED\r\n");
    EXPECT_EQ(peer.readToEnd(3s), "ENDED the server did not answer in time\r\n");
    EXPECT_TRUE(server->readToEnd());
}

// A client that half-closes after its last command still gets the answer to it.
TEST_P(ServiceTest, aHalfClosedClientStillReadsTheServersLastAnswer) {
    open();
    auto peer = client();
    peer.send("CONNECT\r\n");
    auto server = upstream_.accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(peer.readUntil("\n"), "CONNECTED\r\n");
    peer.send("QUIT\r\n");
    peer.shutdownSend();
    EXPECT_EQ(server->readToEnd(), "QUIT\r\n");  // the client's end reaches the server
    server->send("+OK bye\r\n");
    server.reset();
    const auto rest = peer.readToEnd();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->rfind("+OK bye\r\n", 0), 0u) << *rest;
    EXPECT_TRUE(eventually([&] { return pairCount() == 0; }));
}

TEST_P(ServiceTest, aTakenPortIsReportedAndNothingListens) {
    open();
    core_.run([&] {
        Service second(core_.io, ServiceSettings{}, pairSettings_, access_);
        const auto failures = second.listen({}, port_);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].error, asio::error::address_in_use);
        EXPECT_FALSE(second.listening());
        EXPECT_EQ(second.port(), 0);

        const auto onLoopback = second.listen({asio::ip::make_address("127.0.0.1")}, port_);
        ASSERT_EQ(onLoopback.size(), 1u);
        EXPECT_EQ(onLoopback[0].address, "127.0.0.1");
    });
}

// Pushes `line` over and over without reading anything, until the relay stops taking it
// (nothing more goes out for a while) or `cap` bytes are out. Returns how many went out.
std::size_t floodWithoutReading(Peer& peer, std::string_view line, std::size_t cap) {
    std::string burst;
    while (burst.size() < 65536) burst.append(line);
    ::fcntl(peer.fd(), F_SETFL, O_NONBLOCK);
    std::size_t pushed = 0;
    for (int idle = 0; pushed < cap && idle < 30;) {
        const auto at = pushed % burst.size();  // the stream stays whole lines
        const auto n = ::send(peer.fd(), burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            pushed += static_cast<std::size_t>(n);
            idle = 0;
        } else {
            ++idle;
            std::this_thread::sleep_for(10ms);
        }
    }
    ::fcntl(peer.fd(), F_SETFL, 0);
    return pushed;
}

// Before there is any server, the only thing to hold a client back is its own unread
// answers: a client that sends commands and never reads is not read any further.
TEST_P(ServiceTest, aClientThatNeverReadsItsAnswersIsNotReadAnyFurther) {
    open();
    auto peer = client();
    peer.setReceiveBuffer(65536);
    const std::size_t cap = 64u * 1024 * 1024;
    const auto pushed = floodWithoutReading(peer, "n\r\n", cap);
    // The kernel's buffers and the pair's bounded queue, far below what was offered.
    EXPECT_LT(pushed, 16u * 1024 * 1024);
    // Nothing is lost: once the client reads, every line it sent is answered, in order.
    const auto lines = pushed / 3;
    std::size_t answers = 0;
    for (std::size_t i = 1; i <= lines; ++i) answers += std::to_string(i).size() + 4;
    const auto got = peer.read(answers, 30s);
    EXPECT_EQ(got.size(), answers);
    EXPECT_TRUE(got.ends_with("\n" + std::to_string(lines) + " n\r\n"));
    EXPECT_TRUE(peer.quietFor(200ms));
}

// A client whose reading is held because its server does not take what it sends: its
// reset, and its end, are still noticed, and a relaying pair where nothing moves at all
// is let go.
TEST_P(ServiceTest, aHeldClientThatLeavesIsNoticedAndAStalledPairEnds) {
    pairSettings_.heldPeerCheck = 50ms;
    pairSettings_.stallTimeout = 10s;
    open();
    core_.run([&] { pairSettings_.linger = 300ms; });
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        auto peer = client();
        // Held by a server that takes nothing, the client's data waits in the kernel, and
        // so would its end: a FIN queued behind unsent bytes cannot come, so the end is
        // shown with a conversation that holds the client itself.
        peer.send(reset ? "CONNECT\r\n" : "HOLD\r\nCONNECT\r\n");
        auto server = upstream_.accept();  // and never reads
        ASSERT_TRUE(server);
        EXPECT_EQ(peer.readUntil("\n"), "CONNECTED\r\n");
        if (reset) {
            floodWithoutReading(peer, std::string(1000, 'd') + "\r\n", 64u * 1024 * 1024);
            linger now{1, 0};
            ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        ASSERT_EQ(pairCount(), 1u);
        const auto left = std::chrono::steady_clock::now();
        peer = Peer();
        ASSERT_TRUE(eventually([&] { return pairCount() == 0; }));
        EXPECT_LT(std::chrono::steady_clock::now() - left, 2s);
    }

    core_.run([&] { pairSettings_.stallTimeout = 400ms; });
    auto quiet = client();
    quiet.send("CONNECT\r\n");
    auto quietServer = upstream_.accept();
    ASSERT_TRUE(quietServer);
    auto busy = client();
    busy.send("CONNECT\r\n");
    auto busyServer = upstream_.accept();
    ASSERT_TRUE(busyServer);
    EXPECT_EQ(quiet.readUntil("\n"), "CONNECTED\r\n");
    EXPECT_EQ(busy.readUntil("\n"), "CONNECTED\r\n");
    // Traffic in either direction keeps a pair; silence on both ends it.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(100ms);
        if (i % 2) {
            busy.send("ping\r\n");
            EXPECT_EQ(busyServer->read(6), "ping\r\n");
        } else {
            busyServer->send("pong\r\n");
            EXPECT_EQ(busy.read(6), "pong\r\n");
        }
    }
    EXPECT_TRUE(quiet.readToEnd(1s));
    EXPECT_TRUE(quietServer->readToEnd(1s));
    EXPECT_FALSE(busy.closed());
    EXPECT_EQ(pairCount(), 1u);
}

// One address may hold only so many connections, and fewer of them unidentified; a
// connection that names its account, or ends, makes room. Other addresses are not
// affected.
TEST_P(ServiceTest, oneAddressCannotTakeEveryConnection) {
    ClientLimits limits(/*maxPerAddress=*/4, /*maxUnidentified=*/2);
    pairSettings_.limits = &limits;
    open();
    auto first = client();
    auto second = client();
    EXPECT_EQ(Peer::connectTo(port_).readToEnd(), "MANY from your address\r\n");
    // Another address of the same machine is another client.
    auto elsewhere = Peer::connectFrom("127.0.0.2", port_);
    EXPECT_EQ(elsewhere.read(7), "HELLO\r\n");

    first.send("CONNECT\r\n");
    auto server = upstream_.accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(first.readUntil("\n"), "CONNECTED\r\n");
    auto third = client();  // the identified one no longer counts as unidentified
    EXPECT_EQ(Peer::connectTo(port_).readToEnd(), "MANY from your address\r\n");
    third.send("CONNECT\r\n");
    second.send("CONNECT\r\n");
    auto serverOfThird = upstream_.accept();
    auto serverOfSecond = upstream_.accept();
    ASSERT_TRUE(serverOfThird && serverOfSecond);
    EXPECT_EQ(third.readUntil("\n"), "CONNECTED\r\n");
    EXPECT_EQ(second.readUntil("\n"), "CONNECTED\r\n");
    auto fourth = client();  // four in all: the most this address may hold
    EXPECT_EQ(Peer::connectTo(port_).readToEnd(), "MANY from your address\r\n");
    fourth = Peer();
    ASSERT_TRUE(eventually([&] {
        return core_.run(
            [&] { return limits.connections(asio::ip::make_address("127.0.0.1")) == 3; });
    }));
    auto fifth = client();
    EXPECT_EQ(
        core_.run([&] { return limits.unidentified(asio::ip::make_address("::ffff:127.0.0.1")); }),
        1u);
}

// A server that takes the connection and then stalls the TLS handshake: the server bound
// ends the pair, and with it the client's hold on its address's connections.
TEST_P(ServiceTest, aServerThatStallsItsTlsHandshakeGivesBackTheClientsSlot) {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    pairSettings_.tls = &tls;
    ClientLimits limits(/*maxPerAddress=*/2, /*maxUnidentified=*/2);
    pairSettings_.limits = &limits;
    open();
    core_.run([&] { pairSettings_.serverTimeout = 200ms; });
    const auto address = asio::ip::make_address("127.0.0.1");
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto peer = Peer::connectTo(port_);
        ASSERT_EQ(peer.read(7), "HELLO\r\n");
        peer.send("CONNECT-TLS\r\n");
        auto server = upstream_.accept();  // reads the client hello, and never answers
        ASSERT_TRUE(server);
        EXPECT_EQ(peer.readToEnd(3s), "ENDED the server did not answer in time\r\n");
        EXPECT_TRUE(server->readToEnd());
        ASSERT_TRUE(eventually([&] {
            return core_.run([&] { return limits.connections(address); }) == 0;
        })) << limits.connections(address)
            << " connections still counted";
    }
}

// A client that leaves while its server's name is looked up: nothing is left for its pair
// to do, so it ends at once, and a lookup that no other pair waits for is dropped.
TEST_P(ServiceTest, aClientThatLeavesDuringItsServersLookupEndsItsPairAtOnce) {
    testing::BlockingResolver resolver;
    std::vector<std::shared_ptr<HostLookup>> busy;
    struct Restore {
        NameResolver previous;
        std::function<void()> then;
        ~Restore() {
            then();
            HostLookup::replaceResolver(previous);
        }
    } restore{HostLookup::replaceResolver(resolver.resolver()), [&] {
                  resolver.releaseAll({"abandoned.hang", "shared.hang"});
                  for (std::size_t i = 0; i < HostLookup::poolThreads; ++i)
                      resolver.release("busy" + std::to_string(i) + ".hang");
                  core_.run([&] {
                      for (auto& lookup : busy) lookup->cancel();
                  });
              }};
    open();
    core_.run([&] { pairSettings_.serverTimeout = 20s; });
    // Every lookup thread held, so that the pairs' lookups wait in the queue.
    core_.run([&] {
        for (std::size_t i = 0; i < HostLookup::poolThreads; ++i)
            busy.push_back(HostLookup::start(core_.io.get_executor(),
                                             "busy" + std::to_string(i) + ".hang", 110,
                                             [](std::error_code, ResolvedAddresses) {}));
    });
    ASSERT_TRUE(resolver.waitInside(HostLookup::poolThreads));
    // A loop makes its descriptors on first use: every one has had a pair before counting.
    for (std::size_t i = 0; i < GetParam(); ++i) {
        auto warm = client();
        warm.send("BYE\r\n");
        EXPECT_EQ(warm.readToEnd(), "BYE\r\n");
    }
    auto stays = client();
    stays.send("CONNECT-TO shared.hang\r\n");
    ASSERT_TRUE(eventually([&] { return HostLookup::poolCounts().queued == 1; }));
    const auto descriptors = testing::openDescriptors();

    for (int i = 0; i < 20; ++i) {
        auto leaves = client();
        leaves.send(i == 0 ? "CONNECT-TO shared.hang\r\n" : "CONNECT-TO abandoned.hang\r\n");
        EXPECT_TRUE(leaves.quietFor(20ms));
    }
    EXPECT_TRUE(eventually([&] { return pairCount() == 1; })) << pairCount() << " pairs";
    EXPECT_TRUE(eventually([&] { return HostLookup::poolCounts().queued == 1; }))
        << HostLookup::poolCounts().queued << " lookups queued";
    EXPECT_EQ(testing::openDescriptors(), descriptors);

    // The one that stayed still gets its server; the abandoned name was never looked up.
    resolver.release("busy0.hang");
    resolver.release("shared.hang");
    auto server = upstream_.accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(stays.readUntil("\n"), "CONNECTED\r\n");
    resolver.releaseAll({"abandoned.hang"});
    for (std::size_t i = 1; i < HostLookup::poolThreads; ++i)
        resolver.release("busy" + std::to_string(i) + ".hang");
    EXPECT_TRUE(resolver.waitAllOut());
    EXPECT_EQ(resolver.callsFor("shared.hang"), 1u);
    EXPECT_EQ(resolver.callsFor("abandoned.hang"), 0u);
}

// Talking keeps the idle bound away, but not the bound on the whole time to log in.
TEST_P(ServiceTest, aClientThatTalksButNeverLogsInIsLetGo) {
    pairSettings_.loginTimeout = 500ms;
    open();
    auto talking = client();
    const auto started = std::chrono::steady_clock::now();
    std::string got;
    for (int i = 1; i <= 30 && !talking.closed(); ++i) {
        std::this_thread::sleep_for(50ms);
        ::send(talking.fd(), "NOOP\r\n", 6, MSG_NOSIGNAL);
        got += talking.read(SIZE_MAX, 20ms);
    }
    EXPECT_TRUE(talking.closed());
    EXPECT_TRUE(got.ends_with("SLOW log in sooner\r\n")) << got;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);
}

// Behind a load balancer the client is the one its PROXY header names: the access check
// and the limits go by that address. Only the balancer may send one; from it, a
// connection without one is closed unanswered.
TEST_P(ServiceTest, aLoadBalancersHeaderNamesTheClient) {
    AccessPolicy balancers;
    balancers.allow(*parseAddressRange("127.0.0.1/32"));
    pairSettings_.proxies = &balancers;
    ClientLimits limits(/*maxPerAddress=*/8, /*maxUnidentified=*/1);
    pairSettings_.limits = &limits;
    open();
    auto viaBalancer = [&](std::string_view header) {
        auto peer = Peer::connectTo(port_);
        peer.send(header);
        return peer;
    };
    auto inside = viaBalancer("PROXY TCP4 10.1.2.3 10.0.0.1 40000 110\r\n");
    EXPECT_EQ(inside.read(7), "HELLO\r\n");
    inside.send("ping\r\n");  // the header is not the client's data
    EXPECT_EQ(inside.readUntil("\n"), "1 ping\r\n");
    // Another client of the same balancer: a limit of its own.
    auto other = viaBalancer("PROXY TCP4 10.1.2.4 10.0.0.1 40001 110\r\n");
    EXPECT_EQ(other.read(7), "HELLO\r\n");
    EXPECT_EQ(viaBalancer("PROXY TCP4 10.1.2.3 10.0.0.1 40002 110\r\n").readToEnd(),
              "MANY from your address\r\n");
    EXPECT_EQ(viaBalancer("PROXY TCP4 192.0.2.7 10.0.0.1 40000 110\r\n").readToEnd(),
              "NO not from your address\r\n");
    EXPECT_EQ(viaBalancer("USER ann\r\n").readToEnd(), "");
    // Not a balancer: a header is only what the client said.
    auto direct = Peer::connectFrom("127.0.0.2", port_);
    EXPECT_EQ(direct.read(7), "HELLO\r\n");
    direct.send("PROXY TCP4 10.1.2.3 10.0.0.1 40000 110\r\n");
    EXPECT_EQ(direct.readUntil("\n"), "1 PROXY TCP4 10.1.2.3 10.0.0.1 40000 110\r\n");
    EXPECT_EQ(core_.run([&] { return limits.connections(asio::ip::make_address("10.1.2.3")); }),
              1u);
}

std::size_t openPipes() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const auto* entry = ::readdir(dir)) {
            char target[64] = {};
            const auto path = std::string("/proc/self/fd/") + entry->d_name;
            if (::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
                std::string_view(target).starts_with("pipe:"))
                ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// Passing through moves the bytes without the conversation seeing them, and keeps what
// the copy does: every byte in order both ways, a slow reader holding back the sender,
// delivery of what is on its way before the end, the end passed on, the counts.
TEST_P(ServiceTest, aPairThatPassesThroughKeepsEveryGuaranteeOfTheCopy) {
    std::vector<std::string> log;
    std::mutex logged;
    pairSettings_.verbose = [&](std::string_view line) {
        std::lock_guard lock(logged);
        log.emplace_back(line);
    };
    open();
    auto peer = client();
    peer.send("SPLICE\r\n");
    auto server = upstream_.accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(peer.readUntil("\n"), "CONNECTED\r\n");
    const auto seenBefore = TestConversation::blocksSeenConnected.load();

    // A client that does not read holds the server back: far from everything is taken.
    const std::size_t total = 64 * 1024 * 1024;
    const std::string data = TestConversation::pattern(total);
    ::fcntl(server->fd(), F_SETFL, O_NONBLOCK);
    std::size_t pushed = 0;
    for (int idle = 0; pushed < total && idle < 50;) {
        const auto n = ::send(server->fd(), data.data() + pushed,
                              std::min<std::size_t>(65536, total - pushed), MSG_NOSIGNAL);
        if (n > 0) {
            pushed += static_cast<std::size_t>(n);
            idle = 0;
        } else {
            ++idle;
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_LT(pushed, 24u * 1024 * 1024);
    ::fcntl(server->fd(), F_SETFL, 0);
    std::thread writer([&] {
        server->send(std::string_view(data).substr(pushed));
        server->send("last words\r\n");
        server->shutdownSend();  // the server ends right after them
    });
    peer.send("from the client\r\n");
    const auto got = peer.readToEnd(30s);
    writer.join();
    ASSERT_TRUE(got);
    const std::string ended = "ENDED the server closed the connection\r\n";
    EXPECT_EQ(got->size(), total + 12 + ended.size());
    EXPECT_TRUE(*got == data + "last words\r\n" + ended);
    EXPECT_EQ(server->read(17), "from the client\r\n");
    EXPECT_EQ(TestConversation::blocksSeenConnected.load(), seenBefore);
    ASSERT_TRUE(eventually([&] { return pairCount() == 0; }));
    std::lock_guard lock(logged);
    EXPECT_TRUE(log.back().starts_with("TEST pair ")) << log.back();
    EXPECT_TRUE(log.back().ends_with(": ended; " + std::to_string(8 + 17) +
                                     " bytes from the client, " + std::to_string(total + 12) +
                                     " from the server"))
        << log.back();
}

TEST_P(ServiceTest, aHalfClosedClientOfAPassingPairStillGetsTheLastAnswer) {
    open();
    auto peer = client();
    peer.send("SPLICE\r\n");
    auto server = upstream_.accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(peer.readUntil("\n"), "CONNECTED\r\n");
    peer.send("QUIT\r\n");
    peer.shutdownSend();
    EXPECT_EQ(server->readToEnd(), "QUIT\r\n");
    server->send("+OK bye\r\n");
    server.reset();
    EXPECT_EQ(peer.readToEnd(), "+OK bye\r\nENDED the server closed the connection\r\n");
}

// Pipes are held only while bytes are on their way: idle pairs hold none.
TEST_P(ServiceTest, idlePassingPairsHoldNoPipes) {
    open();
    const auto before = openPipes();
    std::vector<Peer> clients, servers;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(client());
        clients.back().send("SPLICE\r\n");
        auto server = upstream_.accept();
        ASSERT_TRUE(server);
        EXPECT_EQ(clients.back().readUntil("\n"), "CONNECTED\r\n");
        server->send("+OK " + std::to_string(i) + "\r\n");
        EXPECT_EQ(clients.back().readUntil("\n"), "+OK " + std::to_string(i) + "\r\n");
        servers.push_back(std::move(*server));
    }
    // A pipe or two kept for reuse, at most, by each loop's own pool.
    EXPECT_LE(openPipes(), before + 2 * 2 * GetParam());
}

// What was queued for the client before the pair passed through goes first, however
// long the client takes to read it.
TEST_P(ServiceTest, whatWasQueuedBeforePassingThroughGoesFirst) {
    open();
    auto peer = client();
    const std::size_t ahead = 16 * 1024 * 1024;  // more than the kernel's buffers take
    peer.send("SPLICE-AHEAD " + std::to_string(ahead) + "\r\n");
    auto server = upstream_.accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(peer.readUntil("\n"), "CONNECTED\r\n");
    server->send("after\r\n");
    const auto got = peer.read(ahead + 7, 20s);
    EXPECT_EQ(got.size(), ahead + 7);
    EXPECT_TRUE(got == TestConversation::pattern(ahead) + "after\r\n");
}

INSTANTIATE_TEST_SUITE_P(Loops, ServiceTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return "threads" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace postwick::net
