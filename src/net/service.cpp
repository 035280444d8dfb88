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
          [this]() -> asio::io_context& { return nextLoop(); }, loops()) {}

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

asio::io_context& Service::nextLoop() {
    return pairSettings_.threads ? pairSettings_.threads->next() : io_;
}

void Service::accepted(asio::ip::tcp::socket socket, ClientTls tls) {
    std::error_code error;
    const auto peer = socket.remote_endpoint(error);
    if (error) return;  // already gone
    metrics::registry().connection(protocol_).add();
    if (pairSettings_.proxies && pairSettings_.proxies->admits(peer.address())) {
        // The handshake runs on the socket's own loop; admitting is this thread's.
        ProxyHandshake::start(
            std::move(socket), pairSettings_.linger,
            [this, tls, alive = std::weak_ptr<bool>(alive_)](asio::ip::tcp::socket socket,
                                                             asio::ip::tcp::endpoint client) {
                asio::dispatch(io_,
                               [this, tls, alive, socket = std::move(socket), client]() mutable {
                                   if (!alive.expired()) admit(std::move(socket), client, tls);
                               });
            },
            [this, alive = std::weak_ptr<bool>(alive_)](const asio::ip::tcp::endpoint& balancer,
                                                        std::string why) {
                asio::dispatch(io_, [this, alive, balancer, why = std::move(why)] {
                    if (!alive.expired()) log(balancer, "refused: " + why);
                });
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
    const auto key = keys_.acquire();
    if (!key) {
        log(peer, "refused: every pair key is in use");
        metrics::registry().refusal(protocol_, metrics::Refusal::busy).add();
        turnAway(socket, tls, settings_.busyReply);
        return;
    }
    // Everything above stays on this thread; the pair lives on its socket's loop.
    auto& loop = static_cast<asio::io_context&>(
        asio::query(socket.get_executor(), asio::execution::context));
    reactorStates_.pairStarts(loop);
    auto pair = std::make_shared<Pair>(
        *key, std::move(socket), pairSettings_, settings_.teardown, settings_.idleReply,
        settings_.slowLoginReply,
        [this, alive = std::weak_ptr<bool>(alive_), &loop](std::int16_t ended) {
            // Keys and the table of pairs are this thread's; a pair on another ends here.
            asio::dispatch(io_, [this, alive, ended, &loop] {
                if (alive.expired()) return;
                pairs_.erase(ended);
                keys_.release(ended);
                reactorStates_.pairEnded(loop);
                heapTrim_.pairEnded(pairs_.size());
            });
        },
        settings_.name);
    if (admission) pair->admitted(std::move(*admission));
    pair->setClientAddress(peer);
    pairs_.emplace(*key, pair);
    if (&loop == &io_) {
        pair->start(settings_.makeConversation, tls);
        return;
    }
    asio::post(loop, [pair, &make = settings_.makeConversation, tls] { pair->start(make, tls); });
}

void Service::closeToNewClients(const std::string& reply) {
    listener_.close();
    for (auto& listener : moreListeners_) listener->close();
    // Whether a pair is identified is known on its own thread; there it is told. Ending a
    // pair takes it out of pairs_, so not while walking it.
    std::vector<std::shared_ptr<Pair>> pairs;
    for (const auto& [key, pair] : pairs_) pairs.push_back(pair);
    for (const auto& pair : pairs)
        asio::dispatch(pair->executor(), [pair, reply, protocol = protocol_] {
            if (pair->ended() || pair->identifiedYet()) return;
            metrics::registry().refusal(protocol, metrics::Refusal::shuttingDown).add();
            pair->dismiss(reply);
        });
}

void Service::endRoutedPairs() {
    std::vector<std::shared_ptr<Pair>> pairs;
    for (const auto& [key, pair] : pairs_) pairs.push_back(pair);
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
