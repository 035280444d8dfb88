// The endpoint over real loopback sockets: what each path answers, and a scraper outside
// the allowed addresses turned away.
#include "metrics/metrics_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "metrics/registry.h"

namespace postwick::metrics {
namespace {

// One request from `source`, the whole answer back (the server closes after it).
std::string get(std::uint16_t port, const std::string& path, const char* source = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval bound{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    ::close(fd);
    return answer;
}

class Endpoint : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(server.start("127.0.0.1", 0, why)) << why;
        ASSERT_NE(server.port(), 0);
    }
    MetricsServer server{"9.8.7",
                         [](const std::string& address) { return address != "127.0.0.2"; }};
};

TEST_F(Endpoint, servesTheScrapeAndNothingElse) {
    registry().connection(Protocol::pop3).add();
    const auto scrape = get(server.port(), "/metrics");
    EXPECT_TRUE(scrape.starts_with("HTTP/1.1 200")) << scrape;
    EXPECT_NE(scrape.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << scrape;
    EXPECT_NE(scrape.find("postwick_build_info{version=\"9.8.7\"} 1\n"), std::string::npos);
    for (const auto* path : {"/", "/metrics/", "/metricsx", "/../metrics"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(get(server.port(), path).starts_with("HTTP/1.1 404"))
            << get(server.port(), path);
    }
}

TEST_F(Endpoint, aScraperOutsideTheAllowedAddressesIsTurnedAway) {
    const auto answer = get(server.port(), "/metrics", "127.0.0.2");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
    EXPECT_EQ(answer.find("postwick_"), std::string::npos);
    EXPECT_TRUE(get(server.port(), "/metrics", "127.0.0.3").starts_with("HTTP/1.1 200"));
}

TEST(MetricsServer, anAddressInUseIsSaid) {
    MetricsServer first{"1", [](const std::string&) { return true; }};
    std::string why;
    ASSERT_TRUE(first.start("127.0.0.1", 0, why));
    MetricsServer second{"1", [](const std::string&) { return true; }};
    EXPECT_FALSE(second.start("127.0.0.1", first.port(), why));
    EXPECT_NE(why.find("127.0.0.1:" + std::to_string(first.port())), std::string::npos) << why;
}

}  // namespace
}  // namespace postwick::metrics
