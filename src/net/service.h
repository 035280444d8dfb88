// One protocol's side of the program: its listener, its pair keys and its pairs.
#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "access_policy.h"
#include "conversation.h"
#include "heap_trim.h"
#include "key_pool.h"
#include "listener.h"
#include "metrics/registry.h"
#include "pair.h"
#include "reactor_reserve.h"

namespace postwick::net {

struct ServiceSettings {
    std::string name;  // "POP3", "SMTP": for messages to people
    TeardownOrder teardown = TeardownOrder::clientFirst;
    std::string refusedReply;    // to a client outside the allowed ranges
    std::string busyReply;       // when every pair key is in use
    std::string idleReply;       // to a client silent too long before naming its account
    std::string slowLoginReply;  // to one that has not named it within the login bound
    std::string tooManyReply;    // when the client's address holds all it may
    ConversationFactory makeConversation;
    std::int16_t highestKey = KeyPool::maxKey;
};

class Service {
  public:
    Service(asio::io_context& io, ServiceSettings settings, const PairSettings& pairSettings,
            const AccessPolicy& access);
    ~Service();

    std::vector<ListenFailure> listen(const std::vector<asio::ip::address>& addresses,
                                      std::uint16_t port) {
        return listener_.listen(addresses, port);
    }
    bool listening() const { return listener_.listening(); }
    // Whether any of its listeners, the first or those added, takes clients.
    bool listeningAnywhere() const;

    // One more listener whose clients share this service's keys, conversations and limits:
    // the same protocol over TLS from the first byte, or on another port. Listen with it.
    Listener& addListener(ClientTls tls);

    std::uint16_t port() const { return listener_.port(); }
    const std::string& name() const { return settings_.name; }

    // Any thread.
    std::size_t pairCount() const;

    // The program's orderly end: no more clients; those that have not named their account
    // get `reply` and are let go, the others may finish.
    void closeToNewClients(const std::string& reply);

    // Ends every pair that has been routed to a server (the line under them went down);
    // what is queued for their clients is still delivered.
    void endRoutedPairs();

    bool hasPair(std::int16_t key) const;

  private:
    // Where the platform lets every loop accept, these run on the loops' threads, several
    // at once; otherwise on the core's (admit() also on a loop's after a PROXY header).
    void accepted(asio::ip::tcp::socket socket, ClientTls tls = ClientTls::onRequest);
    // `client` is the connection's peer, or the one a load balancer's header named.
    void admit(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& client, ClientTls tls);
    // On the pair's own loop.
    void pairEnded(std::int16_t key, asio::io_context& loop);
    // Where one loop accepts for all: the loop of the next client's pair, which its socket
    // is accepted into.
    asio::io_context& nextLoop();
    // Every loop, the core's first, for listeners that each loop waits on.
    Listener::Loops loops() const;
    void turnAway(asio::ip::tcp::socket& socket, ClientTls tls, const std::string& reply);
    void log(const asio::ip::tcp::endpoint& peer, std::string_view event) const;

    asio::io_context& io_;
    ServiceSettings settings_;
    const PairSettings& pairSettings_;
    const AccessPolicy& access_;
    metrics::Protocol protocol_;
    // What the loops' admissions and ends share, held a moment at each; the data path
    // never takes it.
    mutable std::mutex admissions_;
    KeyPool keys_;
    HeapTrim heapTrim_;
    std::unordered_map<std::int16_t, std::shared_ptr<Pair>> pairs_;
    // Once closed to new clients: what one accepted in the same moment is told.
    std::optional<std::string> closedReply_;
    // One for each loop, each used on its own loop's thread alone; made with the service.
    std::unordered_map<asio::io_context*, std::unique_ptr<ReactorReserve>> reserves_;
    Listener listener_;
    std::vector<std::unique_ptr<Listener>> moreListeners_;
    // Handshakes with load balancers may end after the service has gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace postwick::net
