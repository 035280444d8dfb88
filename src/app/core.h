// Everything but the window: the listeners and their pairs, the accounts file, the
// dial-up link and the idle countdown. The core's io_context runs the listeners, the
// dial-up object and the timers; the pairs are spread over it and the further event
// loops of --threads.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_directory.h"
#include "dialup/dial_on_demand.h"
#include "live_status.h"
#include "metrics/metrics_server.h"
#include "net/access_policy.h"
#include "net/event_threads.h"
#include "net/pair.h"
#include "net/service.h"
#include "net/tls_certificate.h"
#include "options.h"
#include "protocol_table.h"
#include "status_text.h"

namespace postwick::app {

class Core {
  public:
    explicit Core(Options options, std::ostream& problems);
    ~Core();

    // The start-up order, once, before the io_context runs. Returns the status text.
    // Problems a user can act on (a port taken, no right to bind it) go to `problems`.
    // A port another program holds is tried again every portRetryInterval while the
    // io_context runs, and said on `problems` when it opens.
    std::string startUp();
    // The status text as the listeners stand now; on the core thread.
    std::string status() const;
    static constexpr std::chrono::seconds portRetryInterval{5};

    asio::io_context& io() { return io_; }
    // The further listeners (status_text.h), after startUp(); empty when there are none.
    const std::string& alsoListening() const { return alsoListening_; }
    const Options& options() const { return options_; }
    const std::string& appDirectory() const { return sAppPath; }
    // The service of a protocol of the table ("POP3"), after startUp(); null when none of
    // its ports is to open.
    const net::Service* service(std::string_view protocol) const;
    // By name, for callers that know which protocol they want.
    const net::Service& pop3() const { return *service("POP3"); }
    const net::Service& smtp() const { return *service("SMTP"); }
    const net::Service* imap() const { return service("IMAP"); }
    // The dial-up link, once start-up has made it; on the core thread only.
    dialup::DialOnDemand& dialUp() { return *dial_; }
    const std::filesystem::path& accountsPath() const { return accountsPath_; }

    // The live status as it stands, on the core thread (or before it runs).
    LiveStatus liveStatus() const;
    // From now on `publish` hears, on the core thread, the live status each time it has
    // changed, looked at once every `interval`.
    void publishLiveStatus(std::function<void(const LiveStatus&)> publish,
                           std::chrono::milliseconds interval = std::chrono::seconds(1));

    // The orderly end: no new clients, those not logged in are told and let go. On the
    // core thread, as is pairCount().
    void closeToNewClients();
    std::size_t pairCount() const;
    // Whether any of the mail ports could be opened.
    bool listening() const;

  private:
    // The first reason a listen failed; empty when every address listens.
    std::string openListener(net::Service& service, std::uint16_t port);
    // A listener whose port was in use, to try again.
    struct PortRetry {
        std::string name;
        std::uint16_t port = 0;
        std::function<std::vector<net::ListenFailure>()> listen;
    };
    // Told on standard error and kept for the live status, by cause; a port in use is kept
    // to be tried again with `listenAgain`. The first reason, or empty.
    std::string listenFailed(const std::string& name, std::uint16_t port,
                             const std::vector<net::ListenFailure>& failures,
                             std::function<std::vector<net::ListenFailure>()> listenAgain);
    void retryPortsLater();
    void retryPorts();
    // A protocol of the table and its service.
    struct Served {
        const ProtocolEntry* entry = nullptr;
        std::unique_ptr<net::Service> service;
    };
    // Whether any port of the protocol is to open (or to be said to stay closed).
    bool anyPortToOpen(const ProtocolEntry& entry) const;
    std::unique_ptr<net::Service> makeService(const ProtocolEntry& entry);
    // The protocol's own port, unless it is off; told on the other-ports line when the
    // status line does not tell of it.
    void openOwn(const Served& served);
    // Opens a further listener of `service` unless its port is off, or it needs TLS and
    // there is no certificate (and it was not asked for by name).
    void openFurther(net::Service& service, const FurtherPort& further);
    // The backend that --link chooses.
    std::unique_ptr<dialup::DialBackend> makeDialBackend();
    // This program's file, for the one command that lets it use the low ports.
    std::string executable() const;
    // On standard error, and kept as the last problem for the live status. Any thread.
    void problem(std::string_view text);
    // One whole line on standard error, from any thread.
    void say(std::string_view text);
    void watchLiveStatus();
    void serveMetrics(const MetricsListen& where);

    Options options_;
    std::ostream& problems_;
    // Goes after io_: the accepts io_ still holds hold sockets of the further loops.
    std::unique_ptr<net::EventThreads> threads_;
    asio::io_context io_;
    asio::ssl::context tls_;
    std::string sAppPath;
    std::unique_ptr<accounts::AccountsFile> accounts_;
    net::AccessPolicy access_;
    net::ClientLimits limits_;
    net::AccessPolicy proxies_;
    net::PairSettings pairSettings_;
    std::unique_ptr<dialup::DialOnDemand> dial_;
    std::vector<Served> services_;  // in the table's order
    bool listenersMade_ = false;

    std::filesystem::path accountsPath_;
    std::map<std::error_code, std::vector<std::uint16_t>> listenFailures_;  // ports, by cause
    mutable std::mutex problemsMutex_;  // problems_ and lastProblem_: pairs' threads tell them too
    std::string lastProblem_;
    asio::steady_timer liveTimer_;
    std::chrono::milliseconds liveInterval_{1000};
    std::function<void(const LiveStatus&)> publish_;
    LiveStatusChanges changes_;
    std::unique_ptr<net::TlsCertificate> clientTls_;
    // A further port as start-up tried it, and how it stands now.
    struct TriedPort {
        FurtherListener tried;
        std::function<std::uint16_t()> boundNow;  // 0 while closed; empty when never tried
    };
    std::vector<TriedPort> further_;
    std::string alsoListening_;
    std::vector<PortRetry> retries_;
    // Its own thread; stopped first, so that a scrape never reads what is going.
    std::unique_ptr<metrics::MetricsServer> metricsServer_;
    asio::steady_timer retryTimer_;
    // Last, so gone first: a read of the accounts file that ends after the core has gone
    // hands its result to nobody.
    std::shared_ptr<int> accountsReadsWelcome_ = std::make_shared<int>(0);
};

// Why listeners could not open on these ports, worded so that a user can act on it: for a port
// below 1024 that may not be used, the one command that gives the right.
std::string listenProblem(const std::vector<std::uint16_t>& ports, const std::error_code& error,
                          const std::string& executable);

}  // namespace postwick::app
