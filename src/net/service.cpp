#include "service.h"

#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <sstream>

#include "event_threads.h"
#include "metrics/registry.h"
#include "proxy_handshake.h"

namespace postwick::net {

Service::Service(asio::io_context& io, ServiceSettings settings, const PairSettings& pairSettings,
                 const AccessPolicy& access)
    : io_(io),
      settings_(std::move(settings)),
      pairSettings_(pairSettings),
      access_(access),
      protocol_(metrics::protocolNamed(settings_.name)),
      keys_(settings_.highestKey),
      heapTrim_(io),
      listener_(
          io, [this](asio::ip::tcp::socket socket) { accepted(std::move(socket)); },
          [this]() -> asio::io_context& { return nextLoop(); }, loops()) {
    for (auto* loop : loops()) reserves_.emplace(loop, std::make_unique<ReactorReserve>());
    reserves_.emplace(&io_, std::make_unique<ReactorReserve>());
}

Service::~Service() {
    moreListeners_.clear();
    for (auto& [key, pair] : pairs_) pair->abandon();
}

bool Service::listeningAnywhere() const {
    return listener_.listening() ||
           std::any_of(moreListeners_.begin(), moreListeners_.end(),
                       [](const auto& listener) { return listener->listening(); });
}

Listener& Service::addListener(ClientTls tls) {
    moreListeners_.push_back(std::make_unique<Listener>(
        io_, [this, tls](asio::ip::tcp::socket socket) { accepted(std::move(socket), tls); },
        [this]() -> asio::io_context& { return nextLoop(); }, loops()));
    return *moreListeners_.back();
}

Listener::Loops Service::loops() const {
    Listener::Loops all;
    if (!pairSettings_.threads) return all;
    for (std::size_t i = 0; i < pairSettings_.threads->count(); ++i)
        all.push_back(&pairSettings_.threads->loop(i));
    return all;
}

std::size_t Service::pairCount() const {
    const std::lock_guard lock(admissions_);
    return pairs_.size();
}

bool Service::hasPair(std::int16_t key) const {
    const std::lock_guard lock(admissions_);
    return pairs_.contains(key);
}

asio::io_context& Service::nextLoop() {
    return pairSettings_.threads ? pairSettings_.threads->next() : io_;
}

void Service::accepted(asio::ip::tcp::socket socket, ClientTls tls) {
    std::error_code error;
    const auto peer = socket.remote_endpoint(error);
    if (error) return;  // already gone
    metrics::registry().connection(protocol_).add();
    if (pairSettings_.proxies && pairSettings_.proxies->admits(peer.address())) {
        // The handshake runs on the socket's own loop, and admits there.
        ProxyHandshake::start(
            std::move(socket), pairSettings_.linger,
            [this, tls, alive = std::weak_ptr<bool>(alive_)](asio::ip::tcp::socket socket,
                                                             asio::ip::tcp::endpoint client) {
                if (!alive.expired()) admit(std::move(socket), client, tls);
            },
            [this, alive = std::weak_ptr<bool>(alive_)](const asio::ip::tcp::endpoint& balancer,
                                                        std::string why) {
                if (!alive.expired()) log(balancer, "refused: " + why);
            });
        return;
    }
    admit(std::move(socket), peer, tls);
}

void Service::admit(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                    ClientTls tls) {
    if (!access_.admits(peer.address())) {
        log(peer, "refused: not from an allowed address range");
        metrics::registry().refusal(protocol_, metrics::Refusal::access).add();
        turnAway(socket, tls, settings_.refusedReply);
        return;
    }
    auto admission = pairSettings_.limits ? pairSettings_.limits->admit(peer.address())
                                          : std::optional<ClientLimits::Ticket>{};
    if (pairSettings_.limits && !admission) {
        log(peer, "refused: too many connections from its address");
        metrics::registry().refusal(protocol_, metrics::Refusal::limits).add();
        turnAway(socket, tls, settings_.tooManyReply);
        return;
    }
    auto& loop = static_cast<asio::io_context&>(
        asio::query(socket.get_executor(), asio::execution::context));
    std::shared_ptr<Pair> pair;
    std::string refusal;
    {
        // Keys, the table and the end of accepting, as one step for every loop.
        const std::lock_guard lock(admissions_);
        const auto key = closedReply_ ? std::nullopt : keys_.acquire();
        if (closedReply_) {
            refusal = *closedReply_;
        } else if (key) {
            pair = std::make_shared<Pair>(
                *key, std::move(socket), pairSettings_, settings_.teardown, settings_.idleReply,
                settings_.slowLoginReply,
                [this, alive = std::weak_ptr<bool>(alive_), &loop](std::int16_t ended) {
                    if (!alive.expired()) pairEnded(ended, loop);
                },
                settings_.name);
            pairs_.emplace(*key, pair);
        }
    }
    if (!pair) {
        const bool closed = !refusal.empty();
        log(peer, closed ? "refused: closed to new clients" : "refused: every pair key is in use");
        metrics::registry()
            .refusal(protocol_, closed ? metrics::Refusal::shuttingDown : metrics::Refusal::busy)
            .add();
        turnAway(socket, tls, closed ? refusal : settings_.busyReply);
        return;
    }
    if (admission) pair->admitted(std::move(*admission));
    pair->setClientAddress(peer);
    // The pair lives on its socket's loop, which makes its reactor states.
    auto start = [this, pair, &loop, tls] {
        reserves_.at(&loop)->pairStarts(loop);
        pair->start(settings_.makeConversation, tls);
    };
    if (loop.get_executor().running_in_this_thread()) {
        start();
        return;
    }
    asio::post(loop, std::move(start));
}

void Service::pairEnded(std::int16_t key, asio::io_context& loop) {
    std::shared_ptr<Pair> ended;
    {
        const std::lock_guard lock(admissions_);
        const auto found = pairs_.find(key);
        if (found == pairs_.end()) return;
        ended = std::move(found->second);
        pairs_.erase(found);
        keys_.release(key);
        heapTrim_.pairEnded(pairs_.size());
    }
    reserves_.at(&loop)->pairEnded(loop);
    // It is still inside the call that told of its end.
    asio::post(loop, [ended = std::move(ended)] {});
}

void Service::closeToNewClients(const std::string& reply) {
    std::vector<std::shared_ptr<Pair>> pairs;
    {
        // A client a loop admits from now on is told at once; those before are in pairs_.
        const std::lock_guard lock(admissions_);
        closedReply_ = reply;
        for (const auto& [key, pair] : pairs_) pairs.push_back(pair);
    }
    listener_.close();
    for (auto& listener : moreListeners_) listener->close();
    // Whether a pair is identified is known on its own thread; there it is told.
    for (const auto& pair : pairs)
        asio::dispatch(pair->executor(), [pair, reply, protocol = protocol_] {
            if (pair->ended() || pair->identifiedYet()) return;
            metrics::registry().refusal(protocol, metrics::Refusal::shuttingDown).add();
            pair->dismiss(reply);
        });
}

void Service::endRoutedPairs() {
    std::vector<std::shared_ptr<Pair>> pairs;
    {
        const std::lock_guard lock(admissions_);
        for (const auto& [key, pair] : pairs_) pairs.push_back(pair);
    }
    for (const auto& pair : pairs)
        asio::dispatch(pair->executor(), [pair] {
            if (!pair->ended() && pair->identifiedYet()) pair->endPair();
        });
}

void Service::log(const asio::ip::tcp::endpoint& peer, std::string_view event) const {
    if (!pairSettings_.verbose) return;
    std::ostringstream line;
    line << settings_.name << " client " << peer << ' ' << event;
    pairSettings_.verbose(line.str());
}

void Service::turnAway(asio::ip::tcp::socket& socket, ClientTls tls, const std::string& reply) {
    // A fresh socket's send buffer always takes a one-line reply, so no queue is needed.
    std::error_code ignored;
    socket.non_blocking(true, ignored);
    // A client that begins with its TLS hello could not read a line in cleartext.
    if (tls == ClientTls::onRequest) socket.write_some(asio::buffer(reply), ignored);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace postwick::net
