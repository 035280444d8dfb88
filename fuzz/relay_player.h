// Plays an event script into one relay on a pair that behaves as the real one does, and
// stops the process at the first broken rule. The pair delivers only what a real pair can
// deliver at that moment (no server data before the connection, no client data while the
// client is held, nothing after the end), so every stop is the relay's doing.
//
// The rules, for both protocols:
// - nothing reaches a server before it is connected, while its TLS handshake runs, after
//   endPair(), or once it has ended; a STARTTLS/STLS server gets nothing in cleartext but
//   the exact commands that lead to TLS, and no cleartext text of such a server reaches
//   the client;
// - connectServer() once the link is up, to what the accounts lookup found; secureServer()
//   right after the server agreed; relaying() once, on a connected (and secured) server;
// - a server that ends before the replay is over leaves the client a reply;
// - from the replay on, the server gets the replayed identification followed by every
//   client byte after the identifying line, and the client every server byte from the
//   answer it waits for on (each protocol's Rules check its own replay);
// - once relaying, every block goes to the other side byte for byte and nothing else is
//   sent, and the client is not held; for a relay that follows the client's commands
//   (Rules::followsCommands), the server gets only the client's bytes, in order, some
//   left out, the client may be held, and a new server may be connected once the old
//   one has been told QUIT;
// - STLS/STARTTLS towards the client only where offered, from a client read; nothing goes
//   to the client while its handshake runs; where TLS is required first, no account is
//   identified before it;
// - the relay's heap stays bounded; the client is never held with nothing left to free it;
// - cutting the reads differently changes nothing that either side receives.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/account_directory.h"
#include "event_script.h"
#include "net/conversation.h"
#include "relay_heap.h"

namespace postwick::fuzz {

[[noreturn]] inline void broken(const char* rule) {
    std::fprintf(stderr, "relay rule broken: %s\n", rule);
    std::fflush(stderr);
    __builtin_trap();
}

inline void check(bool holds, const char* rule) {
    if (!holds) broken(rule);
}

inline char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

inline bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lowerAscii(text[i]) != lowerAscii(prefix[i])) return false;
    return true;
}

inline std::string_view withoutLineEnd(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// The last line of text (which ends with LF), its line end included.
inline std::string_view lastLine(std::string_view text) {
    const auto before = text.substr(0, text.size() - 1).rfind('\n');
    return before == std::string_view::npos ? text : text.substr(before + 1);
}

// What the lookups returned, for the pair to check where the relay connects.
using LookupSeen = std::function<void(const std::optional<accounts::ServerAddress>&)>;

// Whether the n-th lookup (from 1) finds what the file holds.
inline bool lookupFinds(Lookups lookups, int n) {
    switch (lookups) {
        case Lookups::goneAfterFirst:
            return n == 1;
        case Lookups::everySecondGone:
            return n % 2 == 1;
        default:
            return true;
    }
}

// The accounts of a relay that asks one kind of lookup, names matched exactly as the relay
// passed them; any other kind is a broken rule.
class OneLookupDirectory : public accounts::AccountDirectory {
  public:
    enum class Asks { pop3, imap };
    using Table = std::map<std::string, accounts::ServerAddress, std::less<>>;

    OneLookupDirectory(Asks asks, Table accounts, Lookups lookups, LookupSeen seen)
        : asks_(asks), accounts_(std::move(accounts)), lookups_(lookups), seen_(std::move(seen)) {}

    accounts::ServerLookup popServer(std::string_view userName) const override {
        return find(Asks::pop3, userName);
    }
    accounts::ServerLookup imapServer(std::string_view userName) const override {
        return find(Asks::imap, userName);
    }
    accounts::ServerLookup smtpServerForSender(std::string_view) const override { wrongKind(); }
    accounts::ServerLookup smtpServerForLogin(std::string_view) const override { wrongKind(); }
    accounts::ServerLookup smtpServerForUser(std::string_view) const override { wrongKind(); }

  private:
    [[noreturn]] static void wrongKind() {
        broken("a relay asks for its own protocol's servers only");
    }

    accounts::ServerLookup find(Asks asked, std::string_view userName) const {
        if (asked != asks_) wrongKind();
        std::optional<accounts::ServerAddress> found;
        if (lookupFinds(lookups_, ++count_)) {
            const auto it = accounts_.find(userName);
            if (it != accounts_.end()) found = it->second;
        }
        seen_(found);
        return found;
    }

    Asks asks_;
    Table accounts_;
    Lookups lookups_;
    LookupSeen seen_;
    mutable int count_ = 0;
};

// The streams the Rules of a protocol judge the replay by, in the current server session:
// since the connection, or since TLS was set up on it.
struct Streams {
    std::string fromClient;          // every byte the relay read from the client
    std::string fromServer;          // what the server sent in this session
    std::string toServer;            // what the relay sent the server in this session
    std::size_t relayedAt = 0;       // where in toServer relaying() was called
    std::string toClientFromServer;  // sent to the client while reading server data
    std::string account;             // as last identified
    bool afterStartTls = false;      // the session began with STLS/STARTTLS
    bool cleartextTls = false;       // the cleartext start of a STARTTLS/STLS connection
    bool relaying = false;           // relaying() has been called
};

// What each side received and what was asked of the pair: the same however reads are cut.
struct Outcome {
    struct Connect {
        std::string host;
        std::uint16_t port;
        bool tls;
        bool operator==(const Connect&) const = default;
    };
    std::string toClient;
    std::string toServer;
    std::vector<Connect> connects;
    std::vector<std::string> accounts;
    int dials = 0;
    int secureRequests = 0;
    bool relaying = false;
    bool ended = false;
    bool operator==(const Outcome&) const = default;
};

// Whether a cleartext client stream holds the TLS command, in any case.
inline bool asksForTls(std::string_view stream, std::string_view command) {
    for (std::size_t at = 0; at < stream.size(); ++at)
        if (startsWithNoCase(stream.substr(at), command)) return true;
    return false;
}

template <class Rules>
class RelayPlayer final : public net::PairActions {
  public:
    // `ownRefusals`: what the relay says by itself when a STARTTLS server turns it away;
    // none while they are being learned.
    RelayPlayer(const Options& options, const std::vector<std::string>* ownRefusals)
        : options_(options),
          ownRefusals_(ownRefusals),
          directory_(options.lookups, [this](const auto& found) { lookedUp(found); }) {
        clientSecured_ = options.clientTls == ClientTlsMode::securedRequired;
    }

    // Everything sent to the client while it read server data.
    const std::string& toClientFromServer() const { return streams_.toClientFromServer; }

    Outcome play(const std::vector<Event>& events) {
        {
            RelayHeap::Scope counted(true);
            relay_ = std::make_unique<typename Rules::Relay>(*this, directory_);
        }
        call(Call::accepted, {}, [&] { relay_->clientAccepted(); });
        for (const auto& event : events) {
            flushWaiting();
            if (ended_) break;
            handle(event);
        }
        flushWaiting();
        if (!ended_) {
            const bool serverComing = pendingDial_ || server_ == Server::connecting ||
                                      server_ == Server::connected || server_ == Server::securing;
            check(!held_ || serverComing, "the client is held with nothing left to free it");
            check(!identified_ || relaying_ || serverComing,
                  "an identified client waits for a server that is not coming");
        }
        pendingDial_ = nullptr;
        {
            RelayHeap::Scope counted(true);
            relay_.reset();
        }
        return std::move(outcome_);
    }

    // PairActions
    void sendToClient(std::string_view bytes) override {
        RelayHeap::Scope notCounted(false);
        check(!endCalled_, "nothing is sent to the client after endPair()");
        check(!clientSecuring_, "nothing is sent to the client while its handshake runs");
        if (startTlsAccount_ && !secured_ && call_ == Call::server && ownRefusals_ &&
            bytes.size() >= 4 && streams_.fromServer.find(bytes) != std::string::npos &&
            std::find(ownRefusals_->begin(), ownRefusals_->end(), bytes) == ownRefusals_->end())
            broken("no cleartext text of a STARTTLS server reaches the client");
        outcome_.toClient.append(bytes);
        eventToClient_.append(bytes);
        if (call_ == Call::server) streams_.toClientFromServer.append(bytes);
    }

    void sendToServer(std::string_view bytes) override {
        RelayHeap::Scope notCounted(false);
        check(!endCalled_, "nothing is sent to the server after endPair()");
        check(call_ != Call::serverEnded && call_ != Call::tlsFailed && call_ != Call::clientClosed,
              "nothing is sent to a server that has ended");
        check(server_ == Server::connected,
              "nothing is sent to a server before it is connected or while TLS is set up");
        streams_.toServer.append(bytes);
        if (startTlsAccount_ && !secured_)
            check(Rules::cleartextBeforeTls(hostName_).starts_with(streams_.toServer),
                  "a STARTTLS server gets nothing in cleartext but the way to TLS");
        outcome_.toServer.append(bytes);
        eventToServer_.append(bytes);
    }

    void connectServer(const std::string& host, std::uint16_t port, bool tls) override {
        RelayHeap::Scope notCounted(false);
        check(!endCalled_, "no connection after endPair()");
        check(inDial_, "the server is connected once the link is up");
        check(server_ == Server::none || (Rules::followsCommands && relaying_),
              "one server connection a pair, or another once the relay follows commands");
        if (server_ != Server::none) {
            check(server_ == Server::connected && streams_.toServer.ends_with("QUIT\r\n"),
                  "a server left behind is told QUIT");
            // A new session: what went on with the old server no longer counts.
            relaying_ = false;
            secured_ = false;
            streams_ = Streams{.fromClient = streams_.fromClient, .account = streams_.account};
            serverChecked_ = 0;
        }
        check(lastFound_.has_value(), "a connection goes where a lookup found the account");
        check(lastFound_->host == host && lastFound_->port == port &&
                  tls == (lastFound_->security == accounts::Security::implicitTls),
              "the connection goes to the server the last lookup found, with its security");
        startTlsAccount_ = lastFound_->security == accounts::Security::startTls;
        tlsFromStart_ = tls;
        server_ = Server::connecting;
        outcome_.connects.push_back({host, port, tls});
    }

    void secureServer() override {
        RelayHeap::Scope notCounted(false);
        check(!endCalled_, "no TLS after endPair()");
        check(startTlsAccount_ && !secured_ && server_ == Server::connected,
              "STARTTLS/STLS only on the cleartext connection of an account that asks for it");
        check(call_ == Call::server, "TLS is set up on the server's answer");
        check(streams_.toServer == Rules::cleartextBeforeTls(hostName_),
              "TLS is set up right after the commands that ask for it");
        server_ = Server::securing;
        ++outcome_.secureRequests;
    }

    void endPair() override {
        endCalled_ = true;
        ended_ = true;
        outcome_.ended = true;
    }

    void holdClient(bool hold) override {
        check(!hold || (identified_ && (!relaying_ || Rules::followsCommands)),
              "the client is held only between its identification and the end of the replay");
        held_ = hold;
    }

    void inetConnect(std::function<void()> then) override {
        RelayHeap::Scope notCounted(false);
        check(!endCalled_, "no dial after endPair()");
        check(identified_, "the link is brought up for an identified client");
        // A relay may ask again from inside the end of the last dial (an account gone meanwhile,
        // then another identification among the held lines): that dial is over by then.
        check(!pendingDial_ && (server_ == Server::none || (Rules::followsCommands && relaying_)),
              "one dial at a time");
        ++outcome_.dials;
        dialled_ = true;
        if (!options_.dialAtOnce) {
            pendingDial_ = std::move(then);
            return;
        }
        const bool outerDial = std::exchange(inDial_, true);
        {
            RelayHeap::Scope counted(true);
            then();
        }
        inDial_ = outerDial;
        afterDial();
    }

    void rearmIdle() override { check(identified_, "only an identified pair keeps the link up"); }

    void relaying() override {
        RelayHeap::Scope notCounted(false);
        check(!endCalled_, "no relaying after endPair()");
        check(!relaying_, "relaying() once");
        check(identified_, "relaying only for an identified client");
        check(server_ == Server::connected && (!startTlsAccount_ || secured_),
              "relaying only on a connected server, secured where the account asks for it");
        relaying_ = true;
        outcome_.relaying = true;
        streams_.relayedAt = streams_.toServer.size();
    }

    const std::string& localHostName() const override { return hostName_; }
    void reportProblem(std::string_view) override {}

    void identified(std::string_view account, std::string_view = {}) override {
        RelayHeap::Scope notCounted(false);
        check(!endCalled_, "no identification after endPair()");
        check(lastFound_.has_value(), "an account is identified once a lookup found it");
        check(!mustSecureFirst(), "no account is identified before TLS where TLS comes first");
        identified_ = true;
        streams_.account = account;
        outcome_.accounts.emplace_back(account);
    }

    net::ClientSecurity clientSecurity() const override {
        if (clientSecured_) return net::ClientSecurity::secured;
        return options_.clientTls == ClientTlsMode::none ? net::ClientSecurity::plain
                                                         : net::ClientSecurity::canSecure;
    }
    bool mustSecureFirst() const override {
        return !clientSecured_ && (options_.clientTls == ClientTlsMode::required ||
                                   options_.clientTls == ClientTlsMode::securedRequired);
    }
    void secureClient() override {
        RelayHeap::Scope notCounted(false);
        check(!endCalled_, "no TLS after endPair()");
        // Not only from a client block: a request pipelined behind an identification that
        // fails once the link is up or the server is lost is answered in its turn.
        check(asksForTls(streams_.fromClient, Rules::clientTlsCommand) &&
                  eventToClient_.ends_with("\r\n") &&
                  Rules::isClientTlsGoAhead(lastLine(eventToClient_)),
              "the client's TLS starts on its own request, right after it is told to begin");
        check(clientSecurity() == net::ClientSecurity::canSecure && !clientSecuring_,
              "the client's TLS starts only where it is offered and not up yet");
        clientSecuring_ = true;
    }

  private:
    enum class Server { none, connecting, connected, securing };
    enum class Call {
        none,
        accepted,
        client,
        server,
        dial,
        up,
        serverEnded,
        tlsFailed,
        clientClosed,
        clientUp
    };

    void lookedUp(const std::optional<accounts::ServerAddress>& found) {
        RelayHeap::Scope notCounted(false);
        lastFound_ = found;
    }

    void handle(const Event& event) {
        switch (event.kind) {
            case EventKind::clientData:
            case EventKind::bigClientData:
                // A read never returns an empty block; that is an end.
                if (clientGone_ || event.bytes.empty() || clientSecuring_) return;
                if (held_) {
                    waiting_.push_back(event.bytes);
                    return;
                }
                readClient(event.bytes);
                return;
            case EventKind::serverData:
            case EventKind::bigServerData:
                if (server_ != Server::connected || event.bytes.empty()) return;
                streams_.fromServer.append(event.bytes);
                call(Call::server, event.bytes, [&] { relay_->serverData(event.bytes); });
                return;
            case EventKind::dialDone: {
                if (!pendingDial_) return;
                auto then = std::exchange(pendingDial_, nullptr);
                inDial_ = true;
                call(Call::dial, {}, then);
                inDial_ = false;
                afterDial();
                return;
            }
            case EventKind::serverUp:
                if (clientSecuring_) {
                    clientSecuring_ = false;
                    clientSecured_ = true;
                    // A new session: what the client sent in cleartext no longer counts.
                    streams_.fromClient.clear();
                    call(Call::clientUp, {}, [&] { relay_->clientSecured(); });
                    return;
                }
                if (server_ == Server::connecting) {
                    server_ = Server::connected;
                    secured_ = tlsFromStart_;
                    call(Call::up, {}, [&] { relay_->serverConnected(); });
                } else if (server_ == Server::securing) {
                    server_ = Server::connected;
                    secured_ = true;
                    // A new session: what came before TLS no longer counts.
                    streams_.fromServer.clear();
                    streams_.toServer.clear();
                    streams_.toClientFromServer.clear();
                    streams_.afterStartTls = true;
                    call(Call::up, {}, [&] { relay_->serverSecured(); });
                }
                return;
            case EventKind::serverEnded:
                if (server_ == Server::none) return;
                call(Call::serverEnded, {}, [&] { relay_->serverEnded("the server closed"); });
                ended_ = true;
                return;
            case EventKind::serverTlsFailed:
                if (!(server_ == Server::connecting && tlsFromStart_) &&
                    server_ != Server::securing)
                    return;
                call(Call::tlsFailed, {},
                     [&] { relay_->serverTlsFailed("the certificate does not verify"); });
                ended_ = true;
                return;
            case EventKind::clientClosed:
                if (clientGone_) return;
                clientGone_ = true;
                // A relaying pair passes a half-close on to the server and waits for its end;
                // once a dial has been asked for, the pair keeps the end until relaying.
                if ((relaying_ && server_ == Server::connected) || (dialled_ && !relaying_)) return;
                call(Call::clientClosed, {}, [&] { relay_->clientClosed(); });
                ended_ = true;
                return;
        }
    }

    // Each byte the server got after the replay is one the client sent, in order, some
    // left out; the check goes on from where the last one ended.
    void followedToServer() {
        const std::string& sent = streams_.toServer;
        serverChecked_ = std::max(serverChecked_, streams_.relayedAt);
        for (; serverChecked_ < sent.size(); ++serverChecked_) {
            const auto at = streams_.fromClient.find(sent[serverChecked_], clientMatched_);
            check(at != std::string::npos,
                  "after the replay the server gets only the client's bytes, in order");
            clientMatched_ = at + 1;
        }
    }

    void readClient(const std::string& block) {
        streams_.fromClient.append(block);
        call(Call::client, block, [&] { relay_->clientData(block); });
    }

    // What arrived while the client was held is read once it no longer is, as a pair
    // that resumes reading would.
    void flushWaiting() {
        while (!ended_ && !held_ && !waiting_.empty()) {
            const std::string block = std::move(waiting_.front());
            waiting_.pop_front();
            readClient(block);
        }
    }

    void afterDial() {
        // A dial that ends without a connection or a new dial: the account was turned away.
        if (!ended_ && server_ == Server::none && !pendingDial_) identified_ = false;
    }

    template <class F>
    void call(Call what, std::string_view block, F&& relayCode) {
        const bool relayedBefore = relaying_;
        call_ = what;
        eventToClient_.clear();
        eventToServer_.clear();
        {
            RelayHeap::Scope counted(true);
            relayCode();
        }
        call_ = Call::none;

        check(RelayHeap::live() <= Rules::heapBound, "the relay's memory stays bounded");
        if (Rules::followsCommands) {
            if (relaying_) followedToServer();
        } else if (relayedBefore) {
            if (what == Call::client)
                check(eventToServer_ == block && eventToClient_.empty(),
                      "once relaying, a client block goes to the server unchanged");
            else if (what == Call::server)
                check(eventToClient_ == block && eventToServer_.empty(),
                      "once relaying, a server block goes to the client unchanged");
            else
                check(eventToClient_.empty() && eventToServer_.empty(),
                      "once relaying, nothing is added to either stream");
        } else if ((what == Call::serverEnded || what == Call::tlsFailed) && identified_) {
            // Once a token's exchange has gone to the server, the server's end is the
            // client's, as it is straight to the server: silence may be the answer.
            const bool tokenGone = streams_.toServer.find("XOAUTH2") != std::string::npos ||
                                   streams_.toServer.find("OAUTHBEARER") != std::string::npos;
            check(Rules::isServerLostReply(eventToClient_) || (tokenGone && eventToClient_.empty()),
                  "a client whose server ends before the replay is over gets a reply");
        }
        if (relaying_ && !Rules::followsCommands) check(!held_, "a relaying client is not held");
        streams_.relaying = relaying_;
        streams_.cleartextTls = startTlsAccount_ && !secured_;
        Rules::checkReplay(streams_);
    }

    Options options_;
    const std::vector<std::string>* ownRefusals_;
    typename Rules::Directory directory_;
    std::unique_ptr<net::Conversation> relay_;
    std::string hostName_ = "gateway.example";

    Server server_ = Server::none;
    bool tlsFromStart_ = false;
    bool startTlsAccount_ = false;
    bool secured_ = false;
    bool ended_ = false;
    bool endCalled_ = false;
    bool clientGone_ = false;
    bool held_ = false;
    bool identified_ = false;
    bool relaying_ = false;
    bool inDial_ = false;
    bool dialled_ = false;
    bool clientSecured_ = false;
    bool clientSecuring_ = false;
    std::function<void()> pendingDial_;
    std::optional<accounts::ServerAddress> lastFound_;
    std::deque<std::string> waiting_;

    Call call_ = Call::none;
    std::string eventToClient_;
    std::string eventToServer_;
    Streams streams_;
    Outcome outcome_;
    std::size_t serverChecked_ = 0;  // of streams_.toServer, by followedToServer()
    std::size_t clientMatched_ = 0;  // of streams_.fromClient, the same
};

// Blocks still have their place in the stream, but cut or joined differently.
inline std::vector<Event> recut(const std::vector<Event>& events, const Recut& how) {
    std::vector<Event> out;
    for (const auto& event : events) {
        const bool data = isClientData(event.kind) || isServerData(event.kind);
        if (!data) {
            out.push_back(event);
            continue;
        }
        if (event.bytes.empty()) continue;
        const auto kind = isClientData(event.kind) ? EventKind::clientData : EventKind::serverData;
        if (how.join) {
            if (!out.empty() && out.back().kind == kind &&
                out.back().bytes.size() + event.bytes.size() <= maxBlock) {
                out.back().bytes += event.bytes;
            } else {
                out.push_back({kind, event.bytes});
            }
            continue;
        }
        // Large blocks in a few pieces, to keep the run fast.
        const std::size_t piece = std::max(how.piece, event.bytes.size() / 16);
        for (std::size_t at = 0; at < event.bytes.size(); at += piece)
            out.push_back({kind, event.bytes.substr(at, piece)});
    }
    return out;
}

inline bool sameReads(const std::vector<Event>& a, const std::vector<Event>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].bytes != b[i].bytes || (a[i].kind != b[i].kind && !a[i].bytes.empty()))
            return false;
    return true;
}

// The whole check of one input: the script as it is, then with the reads cut otherwise.
// The relay's own answers to STARTTLS servers that turn it away, from the Rules' scripts
// (whose servers use words no relay would): a server that happens to send those very
// words has not leaked through.
template <class Rules>
const std::vector<std::string>* ownRefusals() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> learned;
        for (const auto& script : Rules::refusalScripts()) {
            RelayPlayer<Rules> player(Options{}, nullptr);
            player.play(readEvents(std::string_view(script).substr(1)));
            learned.push_back(player.toClientFromServer());
        }
        return learned;
    }();
    return &texts;
}

template <class Rules>
void fuzzRelay(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const Options options = readOptions(data[0]);
    const auto events =
        readEvents(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const auto* own = ownRefusals<Rules>();
    RelayHeap::reset();
    const Outcome first = RelayPlayer<Rules>(options, own).play(events);
    const auto other = recut(events, options.recut);
    if (sameReads(events, other)) return;
    RelayHeap::reset();
    const Outcome second = RelayPlayer<Rules>(options, own).play(other);
    check(first == second, "what each side receives does not depend on how reads are cut");
}

}  // namespace postwick::fuzz
