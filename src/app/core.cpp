#include "core.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/ip/host_name.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "accounts/accounts_check.h"
#include "app_path.h"
#include "log/peer_text.h"
#include "log/session_summary.h"
#include "oauth/machine_key.h"
#include "oauth/oauth_accounts.h"
#include "platform/program_path.h"
#include "platform/system_trust.h"
#include "service_manager.h"
#include "status_text.h"

namespace postwick::app {
namespace {

std::string explain(const std::error_code& error, const std::string& executable) {
    if (error == asio::error::address_in_use) return "the port is in use by another program";
    if (error == asio::error::access_denied || error.value() == EPERM)
        return "permission denied (ports below 1024 need root, or the capability: "
               "sudo setcap cap_net_bind_service=+ep " +
               executable + ")";
    if (error.value() == EADDRNOTAVAIL) return "that address is not one of this machine's";
    return error.message();
}

bool permissionDenied(const std::error_code& error) {
    return error == asio::error::access_denied || error.value() == EPERM;
}

}  // namespace

std::string listenProblem(const std::vector<std::uint16_t>& ports, const std::error_code& error,
                          const std::string& executable) {
    std::vector<std::string> numbers;
    for (const auto port : ports) numbers.push_back(std::to_string(port));
    const std::string which = (ports.size() == 1 ? "port " : "ports ") + listed(numbers);
    const bool privileged = std::all_of(
        ports.begin(), ports.end(), [](std::uint16_t port) { return port != 0 && port < 1024; });
    if (error == asio::error::address_in_use)
        return which + (ports.size() == 1 ? " is" : " are") + " in use by another program";
    if (permissionDenied(error) && privileged)
        return "no permission to use ports below 1024 (" + which +
               "); to give it: sudo setcap cap_net_bind_service=+ep " + executable;
    if (permissionDenied(error)) return "no permission to use " + which;
    return "cannot listen on " + which + ": " + explain(error, executable);
}

Core::Core(Options options, std::ostream& problems)
    : options_(std::move(options)),
      problems_(problems),
      tls_(asio::ssl::context::tls_client),
      access_(net::AccessPolicy::privateNetworks()),
      limits_(options_.maxPerAddress, options_.maxUnidentified, options_.ipv6Prefix),
      liveTimer_(io_),
      retryTimer_(io_) {
    // Certificates are always checked: the system's trusted ones, and those the user adds.
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    tls_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
    // A TLS 1.2 renegotiation could make a write wait for a read, which the endpoints do
    // not expect; servers that ask for one are answered that it is not wanted.
    SSL_CTX_set_options(tls_.native_handle(), SSL_OP_NO_RENEGOTIATION);
    platform::trustSystemAuthorities(tls_.native_handle());
    std::error_code tlsError;
    for (const auto& file : options_.tlsCa) {
        tls_.load_verify_file(file.string(), tlsError);
        if (tlsError)
            problems_ << "postwick: --tls-ca " << file.string()
                      << ": no certificate could be read from it\n";
    }
    pairSettings_.tls = &tls_;
    if (options_.tlsCert) {
        std::string why;
        clientTls_ = net::TlsCertificate::load(
            *options_.tlsCert, options_.tlsKey.value_or(std::filesystem::path()),
            [this](std::string_view text) { problem(text); }, why);
        if (!clientTls_)
            problems_ << "postwick: " << why << "; no TLS for the mail programs"
                      << (options_.requireTls ? ", so none of them can log in but on loopback" : "")
                      << '\n';
    }
    pairSettings_.clientTls = clientTls_.get();
    pairSettings_.requireTls = options_.requireTls;
    pairSettings_.problem = [this](std::string_view text) { problem(text); };
    if (options_.verbose) pairSettings_.verbose = [this](std::string_view text) { say(text); };
    pairSettings_.notice = [this](std::string_view text) { say(text); };
    // Under the service manager the journal gets each session as fields; with --verbose
    // elsewhere, standard error gets it as one line.
    if (standardErrorIsJournal()) {
        pairSettings_.sessionEnded = [](const log::SessionSummary& summary) {
            sendSessionToJournal(summary);
        };
    } else if (options_.verbose) {
        pairSettings_.sessionEnded = [this](const log::SessionSummary& summary) {
            say(log::keyValueLine(summary));
        };
    }
    for (const auto& range : options_.allow) access_.allow(range);
    pairSettings_.idleTimeout = options_.idleTimeout;
    pairSettings_.serverTimeout = options_.serverTimeout;
    pairSettings_.loginTimeout = options_.loginTimeout;
    pairSettings_.stallTimeout = options_.stallTimeout;
    pairSettings_.limits = &limits_;
    for (const auto& range : options_.proxyFrom) proxies_.allow(range);
    if (!options_.proxyFrom.empty()) pairSettings_.proxies = &proxies_;
    std::error_code error;
    pairSettings_.hostName = asio::ip::host_name(error);
    if (error || pairSettings_.hostName.empty()) pairSettings_.hostName = "localhost";
}

Core::~Core() {
    if (metricsServer_) metricsServer_->stop();
    // The further loops first: a pair running there would call into what goes next.
    if (threads_) threads_->stop();
    // Pairs next: their endpoints belong to io_ and the further loops.
    for (auto& served : services_) served.service.reset();
}

std::string Core::startUp() {
    dial_ = std::make_unique<dialup::DialOnDemand>(io_, makeDialBackend());
    dial_->chooseEntry(options_.dialEntry);
    if (options_.verbose) dial_->setLog([this](const std::string& text) { say(text); });
    // With --verbose the log has told it already.
    dial_->setProblem([this](const std::string& text) {
        if (!options_.verbose) say(text);
        const std::lock_guard lock(problemsMutex_);
        lastProblem_ = text;
    });

    // 1-3: the idle countdown, disarmed, and its one-second timer.
    dial_->disarmIdle();
    dial_->startIdleTimer();

    // 4: where the program is, and so where its accounts file is.
    sAppPath = appPath();
    accountsPath_ = options_.accounts ? *options_.accounts : defaultAccountsFile();
    accounts_ = std::make_unique<accounts::AccountsFile>(
        accountsPath_, [this](std::string_view text) { problem(text); });
    // A file that cannot be read is said now, not first when a client comes.
    accounts_->check();
    // So are lines that no lookup uses, and a file without an account that can be used:
    // a client would only hear that its account is unknown.
    for (const auto& text : accounts::startUpWarnings(accountsPath_)) say(text);
    // A changed file is read anew off the core thread, and the clients that may name an
    // account wait for that read rather than all the others waiting for it.
    accounts_->readInTheBackground(
        [this, welcome = std::weak_ptr<int>(accountsReadsWelcome_)](std::function<void()> then) {
            if (welcome.lock()) asio::post(io_, std::move(then));
        });

    startHeldLogins();

    // 5: the dial-up object.
    dial_->makeConnectionObject();
    // Asked from any pair's thread; the dial-up object is the core's. The router looks the
    // account up again once the line is up.
    pairSettings_.inetConnect = [this](std::function<void()> then) {
        asio::dispatch(
            io_, [this, then = std::move(then)]() mutable { dial_->InetConnect(std::move(then)); });
    };
    pairSettings_.rearmIdle = [this] { dial_->rearm(); };
    // A client whose route went down with the line reconnects, which dials again.
    dial_->setLineDown([this] {
        for (const auto& served : services_) served.service->endRoutedPairs();
    });

    // The loops for the pairs, running before the first client can come.
    threads_ = std::make_unique<net::EventThreads>(
        io_, options_.threads ? options_.threads : net::EventThreads::usableCores());
    pairSettings_.threads = threads_.get();
    if (options_.metricsListen) serveMetrics(*options_.metricsListen);

    // 6, 7: the listeners: those the status line tells of first, then the others, each
    // time in the table's order.
    for (const auto& entry : protocols())
        if (anyPortToOpen(entry)) services_.push_back({&entry, makeService(entry)});
    listenersMade_ = true;
    for (const auto& served : services_)
        if (served.entry->port.inStatusLine()) openOwn(served);
    for (const auto& served : services_) {
        if (!served.entry->port.inStatusLine()) openOwn(served);
        for (const auto& further : served.entry->further) openFurther(*served.service, further);
    }
    alsoListening_ = alsoListeningText(liveStatus().further);
    retryPortsLater();

    // 8: the status, from the listeners as they stand now.
    const std::string now = status();

    // 9: the names of the dial-up entries.
    dial_->readEntryNames(problems_);
    return now;
}

std::string Core::status() const {
    std::vector<StatusPort> ports;
    for (const auto& entry : protocols()) {
        if (!entry.port.inStatusLine()) continue;
        StatusPort port{std::string(entry.name), options_.*entry.port.setting, false};
        if (const auto* served = service(entry.name); served && port.port) {
            port.listening = served->listening();
            if (port.listening) port.port = served->port();
        }
        ports.push_back(std::move(port));
    }
    return statusText(ports);
}

const net::Service* Core::service(std::string_view protocol) const {
    for (const auto& served : services_)
        if (served.entry->name == protocol) return served.service.get();
    return nullptr;
}

bool Core::anyPortToOpen(const ProtocolEntry& entry) const {
    if (options_.*entry.port.setting) return true;
    return std::any_of(entry.further.begin(), entry.further.end(), [this](const auto& further) {
        const auto& choice = options_.*further.setting;
        return choice.port && (clientTls_ || choice.given);
    });
}

std::unique_ptr<net::Service> Core::makeService(const ProtocolEntry& entry) {
    net::ServiceSettings settings;
    settings.name = entry.name;
    settings.teardown = entry.teardown;
    settings.refusedReply = entry.replies.refused;
    settings.busyReply = entry.replies.busy;
    settings.idleReply = entry.replies.idle;
    settings.slowLoginReply = entry.replies.slowLogin;
    settings.tooManyReply = entry.replies.tooMany;
    settings.makeConversation = entry.conversations(*accounts_, heldLogins_.get());
    return std::make_unique<net::Service>(io_, std::move(settings), pairSettings_, access_);
}

void Core::openOwn(const Served& served) {
    const auto& own = served.entry->port;
    const auto asked = options_.*own.setting;
    if (!asked) return;
    auto& service = *served.service;
    if (own.inStatusLine()) {
        openListener(service, *asked);
        return;
    }
    FurtherListener listener{std::string(own.listedAs), *asked, {}};
    listener.problem = openListener(service, *asked);
    if (service.listening()) listener.port = service.port();
    further_.push_back({std::move(listener), [&service] { return service.port(); }});
}

void Core::closeToNewClients() {
    retryTimer_.cancel();
    retries_.clear();
    for (const auto& served : services_)
        served.service->closeToNewClients(std::string(served.entry->replies.shuttingDown));
}

std::size_t Core::pairCount() const {
    std::size_t count = 0;
    for (const auto& served : services_) count += served.service->pairCount();
    return count;
}

bool Core::listening() const {
    return std::any_of(services_.begin(), services_.end(),
                       [](const Served& served) { return served.service->listeningAnywhere(); });
}

std::string Core::openListener(net::Service& service, std::uint16_t port) {
    return listenFailed(service.name(), port, service.listen(options_.listen, port),
                        [this, &service, port] { return service.listen(options_.listen, port); });
}

std::string Core::listenFailed(const std::string& name, std::uint16_t port,
                               const std::vector<net::ListenFailure>& failures,
                               std::function<std::vector<net::ListenFailure>()> listenAgain) {
    const std::string retrying =
        "; trying again every " + std::to_string(portRetryInterval.count()) + " s";
    std::string first;
    bool inUse = false;
    for (const auto& failure : failures) {
        const auto why = explain(failure.error, executable());
        const bool again = failure.error == asio::error::address_in_use;
        problems_ << "postwick: cannot listen for " << name << " on port " << port << " ("
                  << failure.address << "): " << why << (again ? retrying : "") << '\n';
        if (first.empty()) first = why;
        inUse = inUse || again;
        // One problem a cause, naming every port it keeps closed.
        auto& ports = listenFailures_[failure.error];
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    // The other program may go, as a local mail server stopped for this one does; a port
    // there is no right to will not come by waiting.
    if (inUse) retries_.push_back({name, port, std::move(listenAgain)});
    return first;
}

void Core::retryPortsLater() {
    if (retries_.empty()) return;
    retryTimer_.expires_after(portRetryInterval);
    retryTimer_.async_wait([this](const std::error_code& error) {
        if (!error) retryPorts();
    });
}

void Core::retryPorts() {
    for (auto retry = retries_.begin(); retry != retries_.end();) {
        if (!retry->listen().empty()) {
            ++retry;
            continue;
        }
        say("listening for " + retry->name + " on port " + std::to_string(retry->port) + " now");
        const auto port = retry->port;
        retry = retries_.erase(retry);
        const bool stillClosed = std::any_of(retries_.begin(), retries_.end(),
                                             [port](const PortRetry& r) { return r.port == port; });
        for (auto failure = listenFailures_.begin();
             !stillClosed && failure != listenFailures_.end();) {
            std::erase(failure->second, port);
            failure = failure->second.empty() ? listenFailures_.erase(failure) : std::next(failure);
        }
    }
    // alsoListening_ stays the line start-up printed: the window's thread reads it.
    retryPortsLater();
}

std::string Core::executable() const {
    const auto path = platform::programPath();
    return path ? path->string() : sAppPath + "postwick";
}

void Core::serveMetrics(const MetricsListen& where) {
    // The same rules as the mail ports; read by the server's own threads, never changed.
    metricsServer_ = std::make_unique<metrics::MetricsServer>(
        POSTWICK_VERSION, [this](const std::string& address) {
            std::error_code error;
            const auto peer = asio::ip::make_address(address, error);
            return !error && access_.admits(peer);
        });
    std::string why;
    if (!metricsServer_->start(where.address.to_string(), where.port, why)) {
        problem(why);
        metricsServer_.reset();
    }
}

void Core::startHeldLogins() {
    // The OAuth2 accounts whose tokens Postwick holds, read once: a change needs a restart.
    auto held = oauth::readOAuthAccounts(oauth::oauthAccountsFileBeside(accountsPath_));
    for (const auto& text : held.problems) say(text);
    if (held.accounts.empty()) return;
    heldLogins_ = std::make_unique<TokenLogins>(std::move(held), tokenDirectoryFor(accountsPath_),
                                                options_.oauthTimeout,
                                                // Shown in the live status while it stands.
                                                [this](std::string_view text) { say(text); });
    if (!heldLogins_->servesDevices()) return;
    // The devices' stores open with the machine key: the service's credential, or the
    // root-only file. Without it the service still runs, and those accounts are refused.
    auto key = oauth::loadMachineKey(oauth::machineKeyFileBeside(accountsPath_));
    if (key.key) {
        heldLogins_->setMachineKey(*key.key);
    } else {
        problem("the accounts that serve devices cannot send: " + key.problem);
    }
}

void Core::problem(std::string_view text) {
    say(text);
    const std::lock_guard lock(problemsMutex_);
    lastProblem_ = log::oneLine(text);
}

void Core::say(std::string_view text) {
    // Whatever a caller let through, a line of its own can start no other.
    std::string line = "postwick: " + log::oneLine(text);
    line.push_back('\n');
    const std::lock_guard lock(problemsMutex_);
    problems_.write(line.data(), static_cast<std::streamsize>(line.size()));
}

LiveStatus Core::liveStatus() const {
    LiveStatus live;
    if (listenersMade_) live.status = status();
    // Ports never tried, by why: for the problems below.
    std::map<std::string, std::vector<std::string>> untried;
    for (const auto& [tried, boundNow] : further_) {
        auto now = tried;
        if (const auto bound = boundNow ? boundNow() : 0) {
            now.port = bound;
            now.problem.clear();
        }
        if (!boundNow)
            untried[now.problem].push_back(std::to_string(now.port) + " (" + now.name + ")");
        live.further.push_back(std::move(now));
    }
    for (const auto& served : services_) {
        if (served.service->listeningAnywhere())
            live.clients.push_back({served.service->name(), served.service->pairCount()});
    }
    if (dial_) {
        live.entry = dial_->entryToDial().value_or("");
        live.dialUp = !live.entry.empty();
        live.line = dial_->lineState();
        if (live.line == dialup::LineState::up) live.hangsUpIn = dial_->idleCount();
    }
    for (const auto& [error, ports] : listenFailures_)
        live.problems.push_back(listenProblem(ports, error, executable()));
    for (const auto& [why, ports] : untried)
        live.problems.push_back((ports.size() == 1 ? "port " : "ports ") + listed(ports) +
                                (ports.size() == 1 ? " is" : " are") + " not open: " + why);
    if (accounts_) {
        if (auto why = accounts_->problemNow(); !why.empty())
            live.problems.push_back(std::move(why));
    }
    // What keeps an OAuth2 account from its token stands until a login of it gets one.
    if (heldLogins_) {
        for (auto& why : heldLogins_->standingProblems()) live.problems.push_back(std::move(why));
    }
    // The file's state is shown while it stands, above; told as the last problem too, it
    // would stay after the file is mended.
    std::string last;
    {
        const std::lock_guard lock(problemsMutex_);
        last = lastProblem_;
    }
    const bool aboutTheFilesState = last.starts_with("the accounts file ");
    const bool standing =
        std::find(live.problems.begin(), live.problems.end(), last) != live.problems.end();
    if (!last.empty() && !aboutTheFilesState && !standing) live.problems.push_back(std::move(last));
    return live;
}

void Core::publishLiveStatus(std::function<void(const LiveStatus&)> publish,
                             std::chrono::milliseconds interval) {
    publish_ = std::move(publish);
    liveInterval_ = interval;
    changes_.offer(liveStatus());  // what start-up shows already
    watchLiveStatus();
}

void Core::watchLiveStatus() {
    liveTimer_.expires_after(liveInterval_);
    liveTimer_.async_wait([this](const std::error_code& error) {
        if (error) return;
        const auto live = liveStatus();
        if (changes_.offer(live) && publish_) publish_(live);
        watchLiveStatus();
    });
}

void Core::openFurther(net::Service& service, const FurtherPort& further) {
    const auto& choice = options_.*further.setting;
    if (!choice.port) return;
    // Without a certificate the defaults stay closed, so nothing changes for those who
    // have none.
    if (!clientTls_ && !choice.given) return;
    const std::string name(further.name);
    FurtherListener listener{name, *choice.port, {}};
    if (further.needsCertificate && !clientTls_) {
        listener.problem = options_.tlsCert ? "the certificate given with --tls-cert cannot be used"
                                            : "TLS needs a certificate (--tls-cert)";
        problems_ << "postwick: cannot listen for " << name << " on port " << *choice.port << ": "
                  << listener.problem << '\n';
        further_.push_back({std::move(listener), {}});
        return;
    }
    auto& opened = service.addListener(further.tls);
    const auto port = *choice.port;
    listener.problem =
        listenFailed(name, port, opened.listen(options_.listen, port),
                     [this, &opened, port] { return opened.listen(options_.listen, port); });
    if (opened.listening()) listener.port = opened.port();
    further_.push_back({std::move(listener), [&opened] { return opened.port(); }});
}

}  // namespace postwick::app
