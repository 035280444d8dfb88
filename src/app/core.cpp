#include "core.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <asio/ip/host_name.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "app_path.h"
#include "dialup/network_manager_backend.h"
#include "dialup/pppd_backend.h"
#include "relay/imap_relay.h"
#include "relay/pop3_relay.h"
#include "relay/smtp_relay.h"
#include "status_text.h"

namespace postwick::app {
namespace {

std::string explain(const std::error_code& error) {
    if (error == asio::error::address_in_use) return "the port is in use by another program";
    if (error == asio::error::access_denied || error.value() == EPERM)
        return "permission denied (ports below 1024 need root, or the capability: "
               "sudo setcap cap_net_bind_service=+ep <path of postwick>)";
    if (error.value() == EADDRNOTAVAIL) return "that address is not one of this machine's";
    return error.message();
}

bool permissionDenied(const std::error_code& error) {
    return error == asio::error::access_denied || error.value() == EPERM;
}

}  // namespace

std::string listenProblem(const std::vector<std::uint16_t>& ports, const std::error_code& error,
                          const std::string& executable) {
    std::string which = ports.size() == 1 ? "port " : "ports ";
    for (std::size_t i = 0; i < ports.size(); ++i)
        which += (i == 0 ? "" : i + 1 == ports.size() ? " and " : ", ") + std::to_string(ports[i]);
    const bool privileged = std::all_of(
        ports.begin(), ports.end(), [](std::uint16_t port) { return port != 0 && port < 1024; });
    if (error == asio::error::address_in_use)
        return which + (ports.size() == 1 ? " is" : " are") + " in use by another program";
    if (permissionDenied(error) && privileged)
        return "no permission to use ports below 1024 (" + which +
               "); to give it: sudo setcap cap_net_bind_service=+ep " + executable;
    if (permissionDenied(error)) return "no permission to use " + which;
    return "cannot listen on " + which + ": " + explain(error);
}

std::string accountsFileProblem(const std::filesystem::path& file) {
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    if (!std::filesystem::exists(status))
        return "the accounts file " + file.string() + " is not there: no account can be found";
    if (std::filesystem::is_directory(status))
        return "the accounts file " + file.string() + " is a directory";
    std::ifstream in(file);
    if (!in)
        return "the accounts file " + file.string() + " cannot be read: " + std::strerror(errno);
    return {};
}

Core::Core(Options options, std::ostream& problems)
    : options_(std::move(options)),
      problems_(problems),
      tls_(asio::ssl::context::tls_client),
      access_(net::AccessPolicy::privateNetworks()),
      limits_(options_.maxPerAddress, options_.maxUnidentified),
      liveTimer_(io_) {
    // Certificates are always checked: the system's trusted ones, and those the user adds.
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    tls_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
    // A TLS 1.2 renegotiation could make a write wait for a read, which the endpoints do
    // not expect; servers that ask for one are answered that it is not wanted.
    SSL_CTX_set_options(tls_.native_handle(), SSL_OP_NO_RENEGOTIATION);
    std::error_code tlsError;
    tls_.set_default_verify_paths(tlsError);
    for (const auto& file : options_.tlsCa) {
        tls_.load_verify_file(file.string(), tlsError);
        if (tlsError)
            problems_ << "postwick: --tls-ca " << file.string()
                      << ": no certificate could be read from it\n";
    }
    pairSettings_.tls = &tls_;
    pairSettings_.problem = [this](std::string_view text) { problem(text); };
    if (options_.verbose)
        pairSettings_.verbose = [this](std::string_view text) {
            problems_ << "postwick: " << text << '\n';
        };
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
    // Pairs first: their endpoints belong to io_.
    pop3_.reset();
    smtp_.reset();
    imap_.reset();
}

std::string Core::startUp() {
    dial_ = std::make_unique<dialup::DialOnDemand>(io_, makeDialBackend());
    dial_->chooseEntry(options_.dialEntry);
    if (options_.verbose)
        dial_->setLog(
            [this](const std::string& text) { problems_ << "postwick: " << text << '\n'; });
    // With --verbose the log has told it already.
    dial_->setProblem([this](const std::string& text) {
        if (!options_.verbose) problems_ << "postwick: " << text << '\n';
        lastProblem_ = text;
    });

    // 1-3: the idle countdown, disarmed, and its one-second timer.
    dial_->disarmIdle();
    dial_->startIdleTimer();

    // 4: where the program is, and so where its accounts file is.
    sAppPath = appPath();
    accountsPath_ =
        options_.accounts ? *options_.accounts : std::filesystem::path(sAppPath + "accounts.txt");
    accounts_ = std::make_unique<accounts::AccountsFile>(
        accountsPath_, [this](std::string_view text) { problem(text); });
    if (const auto why = accountsFileProblem(accountsPath_); !why.empty())
        problems_ << "postwick: " << why << '\n';

    // 5: the dial-up object.
    dial_->makeConnectionObject();
    pairSettings_.inetConnect = [this](std::function<void()> then) {
        dial_->InetConnect(std::move(then));
    };
    pairSettings_.rearmIdle = [this] { dial_->rearm(); };
    // A client whose route went down with the line reconnects, which dials again.
    dial_->setLineDown([this] {
        for (auto* service : {pop3_.get(), smtp_.get(), imap_.get()})
            if (service) service->endRoutedPairs();
    });

    // 6, 7: the listeners.
    net::ServiceSettings pop3;
    pop3.name = "POP3";
    pop3.teardown = net::TeardownOrder::clientFirst;
    pop3.refusedReply = "-ERR access denied: this relay serves its private network only\r\n";
    pop3.busyReply = "-ERR too many connections, try again later\r\n";
    pop3.idleReply = "-ERR idle for too long, closing\r\n";
    pop3.slowLoginReply = "-ERR too long without logging in, closing\r\n";
    pop3.tooManyReply = "-ERR too many connections from your address\r\n";
    pop3.makeConversation = [this](net::PairActions& pair) {
        return std::make_unique<relay::Pop3Relay>(pair, *accounts_);
    };
    pop3_ = std::make_unique<net::Service>(io_, std::move(pop3), pairSettings_, access_);
    openListener(*pop3_, options_.pop3Port);

    net::ServiceSettings smtp;
    smtp.name = "SMTP";
    smtp.teardown = net::TeardownOrder::serverFirst;
    smtp.refusedReply = "554 5.7.1 Access denied: this relay serves its private network only\r\n";
    smtp.busyReply = "421 4.3.2 Too many connections, try again later\r\n";
    smtp.idleReply = "421 4.4.2 Idle for too long, closing\r\n";
    smtp.slowLoginReply = "421 4.4.2 Too long without logging in, closing\r\n";
    smtp.tooManyReply = "421 4.7.0 Too many connections from your address\r\n";
    smtp.makeConversation = [this](net::PairActions& pair) {
        return std::make_unique<relay::SmtpRelay>(pair, *accounts_);
    };
    smtp_ = std::make_unique<net::Service>(io_, std::move(smtp), pairSettings_, access_);
    openListener(*smtp_, options_.smtpPort);

    std::vector<NamedListener> further;
    if (options_.imapPort) {
        net::ServiceSettings imap;
        imap.name = "IMAP";
        imap.teardown = net::TeardownOrder::clientFirst;
        imap.refusedReply = "* BYE Access denied: this relay serves its private network only\r\n";
        imap.busyReply = "* BYE Too many connections, try again later\r\n";
        imap.idleReply = "* BYE Idle for too long, closing\r\n";
        imap.slowLoginReply = "* BYE Too long without logging in, closing\r\n";
        imap.tooManyReply = "* BYE Too many connections from your address\r\n";
        imap.makeConversation = [this](net::PairActions& pair) {
            return std::make_unique<relay::ImapRelay>(pair, *accounts_);
        };
        imap_ = std::make_unique<net::Service>(io_, std::move(imap), pairSettings_, access_);
        openListener(*imap_, *options_.imapPort);
        further.push_back(
            {"imap", imap_->listening() ? imap_->port() : *options_.imapPort, imap_->listening()});
    }

    // 8: the status, from the listeners as they stand now.
    const auto port = [](const net::Service& service, std::uint16_t asked) {
        return service.listening() ? service.port() : asked;
    };
    std::string status =
        statusText(pop3_->listening(), smtp_->listening(), port(*pop3_, options_.pop3Port),
                   port(*smtp_, options_.smtpPort));
    alsoListening_ = alsoListeningText(further);

    // 9: the names of the dial-up entries.
    dial_->readEntryNames(problems_);
    return status;
}

std::unique_ptr<dialup::DialBackend> Core::makeDialBackend() {
    dialup::NetworkManagerSettings networkManager;
    networkManager.namedEntry = options_.dialEntry;
    networkManager.dialTimeout = options_.dialTimeout;
    const bool overNetworkManager = options_.link == LinkBackend::networkManager ||
                                    (options_.link == LinkBackend::automatic &&
                                     dialup::NetworkManagerBackend::offersEntries(networkManager));
    if (options_.verbose && options_.link == LinkBackend::automatic)
        problems_ << "postwick: dial-up: over " << (overNetworkManager ? "NetworkManager" : "pppd")
                  << '\n';
    if (overNetworkManager) return std::make_unique<dialup::NetworkManagerBackend>(networkManager);

    dialup::PppdSettings pppd;
    pppd.peersDir = options_.peersDir;
    pppd.pppd = options_.pppd;
    pppd.dialTimeout = options_.dialTimeout;
    return std::make_unique<dialup::PppdBackend>(pppd);
}

void Core::closeToNewClients() {
    pop3_->closeToNewClients("-ERR the relay is shutting down\r\n");
    smtp_->closeToNewClients("421 4.3.2 The relay is shutting down\r\n");
    if (imap_) imap_->closeToNewClients("* BYE The relay is shutting down\r\n");
}

std::size_t Core::pairCount() const {
    return pop3_->pairCount() + smtp_->pairCount() + (imap_ ? imap_->pairCount() : 0);
}

bool Core::listening() const {
    return pop3_->listening() || smtp_->listening() || (imap_ && imap_->listening());
}

void Core::openListener(net::Service& service, std::uint16_t port) {
    for (const auto& failure : service.listen(options_.listen, port)) {
        problems_ << "postwick: cannot listen for " << service.name() << " on port " << port << " ("
                  << failure.address << "): " << explain(failure.error) << '\n';
        // One problem a cause, naming every port it keeps closed.
        auto& ports = listenFailures_[failure.error];
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
}

void Core::problem(std::string_view text) {
    problems_ << "postwick: " << text << '\n';
    lastProblem_ = std::string(text);
}

LiveStatus Core::liveStatus() const {
    LiveStatus live;
    for (const auto* service : {pop3_.get(), smtp_.get(), imap_.get()}) {
        if (service) live.clients.push_back({service->name(), service->pairCount()});
    }
    if (dial_) {
        live.entry = dial_->entryToDial().value_or("");
        live.dialUp = !live.entry.empty();
        live.line = dial_->lineState();
        if (live.line == dialup::LineState::up) live.hangsUpIn = dial_->idleCount();
    }
    std::error_code executableError;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", executableError);
    for (const auto& [error, ports] : listenFailures_)
        live.problems.push_back(listenProblem(
            ports, error, executableError ? sAppPath + "postwick" : executable.string()));
    if (!accountsPath_.empty()) {
        if (auto why = accountsFileProblem(accountsPath_); !why.empty())
            live.problems.push_back(std::move(why));
    }
    if (!lastProblem_.empty()) live.problems.push_back(lastProblem_);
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

}  // namespace postwick::app
