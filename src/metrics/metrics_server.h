// GET /metrics over HTTP, on a thread of its own (and the HTTP library's workers): a
// scrape reads the table's atomics and never waits on an event loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace postwick::metrics {

class MetricsServer {
  public:
    // `admits` is asked for every request's peer address, as text ("127.0.0.1", "::1").
    MetricsServer(std::string version, std::function<bool(const std::string& address)> admits);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Binds and starts serving; false, with `why`, when the address cannot be had.
    bool start(const std::string& host, std::uint16_t port, std::string& why);
    // Port 0 asks for a free one: this is the one bound.
    std::uint16_t port() const { return port_; }
    void stop();

  private:
    std::string version_;
    std::function<bool(const std::string&)> admits_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> finished_{false};  // the listening loop has returned
    std::uint16_t port_ = 0;
};

}  // namespace postwick::metrics
