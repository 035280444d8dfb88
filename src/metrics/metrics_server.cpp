#include "metrics_server.h"

#include <httplib.h>

#include <chrono>

#include "exposition.h"
#include "platform/port_owner.h"
#include "registry.h"

namespace postwick::metrics {

MetricsServer::MetricsServer(std::string version,
                             std::function<bool(const std::string& address)> admits)
    : version_(std::move(version)),
      admits_(std::move(admits)),
      server_(std::make_unique<httplib::Server>()) {
    // The mail ports' rules: a scraper outside the allowed ranges is turned away.
    server_->set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            if (admits_(request.remote_addr)) return httplib::Server::HandlerResponse::Unhandled;
            response.status = 403;
            return httplib::Server::HandlerResponse::Handled;
        });
    server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(exposition(registry(), version_), std::string(expositionContentType));
    });
    // The library's default adds SO_REUSEPORT, with which a second program could bind
    // the same port and take half the scrapes: a port in use must be said instead.
    server_->set_socket_options([](socket_t socket) {
        platform::keepPortToItself(static_cast<std::uintptr_t>(socket));
    });
    server_->set_keep_alive_max_count(10);
    server_->set_read_timeout(5, 0);
    server_->set_write_timeout(5, 0);
}

MetricsServer::~MetricsServer() {
    stop();
}

bool MetricsServer::start(const std::string& host, std::uint16_t port, std::string& why) {
    const int bound = port == 0 ? server_->bind_to_any_port(host)
                                : (server_->bind_to_port(host, port) ? port : -1);
    if (bound < 0) {
        why = "cannot listen for metrics on " + host + ":" + std::to_string(port);
        return false;
    }
    port_ = static_cast<std::uint16_t>(bound);
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        finished_ = true;
    });
    return true;
}

void MetricsServer::stop() {
    if (!thread_.joinable()) return;
    // A stop before the listening loop has begun would go unseen, and the loop never end.
    while (!server_->is_running() && !finished_)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
    thread_.join();
}

}  // namespace postwick::metrics
