// The machine's limits: descriptors running out, and every pair key in use.
#include <dirent.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "net/reactor_reserve.h"
#include "net/service.h"
#include "support/greeter.h"
#include "support/loopback.h"

namespace postwick::net {
namespace {

using namespace std::chrono_literals;
using testing::CoreThread;
using testing::Greeter;
using testing::Peer;

std::size_t openDescriptors() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++count;
        ::closedir(dir);
    }
    return count - 3;  // ".", ".." and the directory's own descriptor
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A socket bound to a loopback source address of its own, so that tens of thousands of
// connections do not run out of ephemeral ports.
int boundSocket(const char* source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, source, &address.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool connectTo(int fd, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

class LimitsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::getrlimit(RLIMIT_NOFILE, &original_);
        open(KeyPool::maxKey);
    }
    void open(std::int16_t highestKey) {
        if (service_) core_.run([&] { service_.reset(); });
        ServiceSettings settings;
        settings.name = "TEST";
        settings.highestKey = highestKey;
        settings.busyReply = "BUSY\r\n";
        settings.makeConversation = [](PairActions& pair) {
            return std::make_unique<Greeter>(pair);
        };
        core_.run([&] {
            service_ = std::make_unique<Service>(core_.io, settings, pairSettings_, access_);
            service_->listen({asio::ip::make_address("127.0.0.1")}, 0);
        });
        port_ = core_.run([&] { return service_->port(); });
    }
    void TearDown() override {
        core_.run([&] { service_.reset(); });
        ::setrlimit(RLIMIT_NOFILE, &original_);
    }
    std::size_t pairCount() {
        return core_.run([&] { return service_->pairCount(); });
    }
    bool eventually(const std::function<bool()>& condition, int tries = 1000) {
        for (int i = 0; i < tries; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return condition();
    }

    rlimit original_{};
    CoreThread core_;
    PairSettings pairSettings_;
    AccessPolicy access_ = AccessPolicy::privateNetworks();
    std::unique_ptr<Service> service_;
    std::uint16_t port_ = 0;
};

// Out of descriptors, the listener waits instead of spinning, and serves the waiting
// clients once descriptors are free again.
TEST_F(LimitsTest, runningOutOfDescriptorsNeitherSpinsNorLosesTheWaitingClients) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers check memory through a pipe of their own, which this test's
    // descriptor limit denies them: they would report faults that are not there.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    std::vector<Peer> clients;
    for (int i = 0; i < 20; ++i) clients.emplace_back(::socket(AF_INET, SOCK_STREAM, 0));
    rlimit tight = original_;
    tight.rlim_cur = openDescriptors() + 3;  // room for three accepted connections
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (auto& client : clients) ASSERT_TRUE(connectTo(client.fd(), port_));

    ASSERT_TRUE(eventually([&] { return pairCount() >= 3; }));
    std::this_thread::sleep_for(100ms);
    const auto stuck = pairCount();
    EXPECT_LT(stuck, clients.size());
    const double before = cpuSeconds();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(pairCount(), stuck);
    EXPECT_LT(cpuSeconds() - before, 0.2) << "the accept loop spins";

    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original_), 0);
    ASSERT_TRUE(eventually([&] { return pairCount() == clients.size(); }));
    for (auto& client : clients) EXPECT_EQ(client.read(7), "HELLO\r\n");
}

// With every key in use the next client is told so and let go, and a freed key serves
// the next one. All 32,767 keys need about 66,000 descriptors in this one process; where
// the limit cannot be raised that far, the keys are as many as it allows.
TEST_F(LimitsTest, everyKeyInUse) {
    rlimit wide{200000, 200000};
    if (::setrlimit(RLIMIT_NOFILE, &wide) != 0) {
        wide = original_;
        wide.rlim_cur = wide.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &wide);
    }
    // Room for the relay's own: a batch of reactor states opens that many sockets at once.
    const rlim_t spare = 64 + ReactorReserve::largestBatch;
    const auto keys = static_cast<std::int16_t>(
        std::min<rlim_t>(KeyPool::maxKey, (wide.rlim_cur - openDescriptors() - spare) / 2));
    if (keys < 1000) GTEST_SKIP() << "too few descriptors for a test at scale";
    open(keys);
    std::vector<int> clients;
    clients.reserve(keys);
    const char* sources[] = {"127.0.0.2", "127.0.0.3"};
    for (int i = 0; i < keys; ++i) {
        const int fd = boundSocket(sources[i % 2]);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(connectTo(fd, port_)) << i;
        clients.push_back(fd);
    }
    ASSERT_TRUE(eventually([&] { return pairCount() == std::size_t(keys); }, 3000));
    {
        auto extra = Peer::connectTo(port_);
        EXPECT_EQ(extra.readToEnd(), "BUSY\r\n");
    }
    EXPECT_EQ(pairCount(), std::size_t(keys));
    ::close(clients.back());
    clients.pop_back();
    ASSERT_TRUE(eventually([&] { return pairCount() == std::size_t(keys) - 1; }));
    auto next = Peer::connectTo(port_);
    EXPECT_EQ(next.read(7), "HELLO\r\n");
    for (int fd : clients) ::close(fd);
    EXPECT_TRUE(eventually([&] { return pairCount() == 1; }, 3000));
}

}  // namespace
}  // namespace postwick::net
