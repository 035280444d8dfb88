#include "pair.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <sstream>

#include "log/peer_text.h"
#include "metrics/login_outcome.h"
#include "tls_certificate.h"

namespace postwick::net {
namespace {

std::atomic<std::uint64_t> lastNumber{0};

}  // namespace

Pair::Pair(std::int16_t key, asio::ip::tcp::socket client, const PairSettings& settings,
           TeardownOrder order, const std::string& idleReply, const std::string& slowLoginReply,
           EndedHandler ended, std::string_view protocol)
    : key_(key),
      number_(++lastNumber),
      settings_(settings),
      order_(order),
      idleReply_(idleReply),
      slowLoginReply_(slowLoginReply),
      ended_handler_(std::move(ended)),
      timer_(client.get_executor()),
      client_(std::make_shared<Endpoint>(std::move(client), *this)),
      protocol_(protocol),
      metricsProtocol_(metrics::protocolNamed(protocol)) {
    client_->watchWhileHeld(settings_.heldPeerCheck);
}

Pair::~Pair() {
    abandon();
}

void Pair::abandon() {
    if (!ended_) countEnd(false);
    ended_ = true;
    timer_.cancel();
    if (client_) client_->release(std::chrono::milliseconds(0));
    if (server_) server_->release(std::chrono::milliseconds(0));
}

std::optional<asio::ip::tcp::endpoint> Pair::clientAddress() const {
    return clientAddress_ ? clientAddress_ : client_->remote();
}

void Pair::dismiss(const std::string& reply) {
    sendToClient(reply);
    end();
}

void Pair::start(const ConversationFactory& makeConversation, ClientTls tls) {
    auto self = shared_from_this();
    counted_ = true;
    startedAt_ = std::chrono::steady_clock::now();
    metrics::registry().session(metricsProtocol_).add();
    // The client's own address, also when a load balancer named it.
    const auto peer = clientAddress();
    if (peer) {
        const auto address = peer->address();
        clientOnLoopback_ =
            address.is_loopback() ||
            (address.is_v6() && address.to_v6().is_v4_mapped() &&
             asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback());
    }
    if (settings_.verbose) {
        std::ostringstream who;
        if (peer) who << *peer;
        log("client " + who.str() + " accepted");
    }
    // The handshake counts towards the time allowed for the login.
    loginDeadline_ = std::chrono::steady_clock::now() + settings_.loginTimeout;
    if (tls == ClientTls::onRequest) {
        converse(makeConversation);
        return;
    }
    armSilenceBound();
    acceptClientTls([this, makeConversation] { converse(makeConversation); });
}

void Pair::acceptClientTls(std::function<void()> secured) {
    // Held until the handshake has taken its own reference.
    const auto context = settings_.clientTls ? settings_.clientTls->current() : nullptr;
    client_->acceptTls(context.get(),
                       [this, self = shared_from_this(), secured = std::move(secured)](
                           std::error_code error, std::string_view why) {
                           if (ended_) return;
                           if (error) {
                               log("TLS with the client failed: " + std::string(why));
                               end();
                               return;
                           }
                           log("TLS with the client established");
                           secured();
                       });
}

void Pair::converse(const ConversationFactory& makeConversation) {
    conversation_ = makeConversation(*this);
    // Commands before the login are short; small reads keep the answers to one read (which
    // the client may never take) small as well.
    client_->setReadLimit(Endpoint::loginRead);
    armSilenceBound();
    conversation_->clientAccepted();
    if (!ended_) updateReading();
}

ClientSecurity Pair::clientSecurity() const {
    if (client_->secured()) return ClientSecurity::secured;
    return settings_.clientTls ? ClientSecurity::canSecure : ClientSecurity::plain;
}

bool Pair::mustSecureFirst() const {
    return settings_.requireTls && !clientOnLoopback_ && !client_->secured();
}

void Pair::secureClient() {
    if (ended_) return;
    if (!settings_.clientTls || client_->secured()) {
        end();
        return;
    }
    acceptClientTls([this] {
        conversation_->clientSecured();
        if (!ended_) updateReading();
    });
}

void Pair::sendToClient(std::string_view bytes) {
    if (ended_) return;
    client_->send(bytes);
    if (server_) server_->setReadLimit(Endpoint::readLimitFor(*client_));
    if (client_->aboveHighWater()) updateReading();
}

void Pair::sendToServer(std::string_view bytes) {
    if (ended_ || !server_) return;
    server_->send(bytes);
    client_->setReadLimit(Endpoint::readLimitFor(*server_));
    if (server_->aboveHighWater()) updateReading();
}

void Pair::connectServer(const std::string& host, std::uint16_t port, bool tls) {
    if (ended_) return;
    if (server_) server_->release(settings_.linger);
    // A client that ended its side before the move still has its end passed on.
    if (phase_ == Phase::clientGone) clientSentAll_ = true;
    endPassedOn_ = false;
    phase_ = Phase::connecting;
    timer_.cancel();
    serverHost_ = host;
    serverName_ = (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" +
                  std::to_string(port);
    server_ = std::make_shared<Endpoint>(client_->executor(), *this);
    server_->watchWhileHeld(settings_.heldPeerCheck);
    log("connecting to " + serverName_ + (tls ? " (TLS)" : ""));
    server_->connect(
        host, port, settings_.serverTimeout,
        [this, tls, self = shared_from_this()](std::error_code error, std::string_view stage) {
            if (ended_) return;
            if (error) {
                serverLost(std::string(stage) + ": " + error.message());
                return;
            }
            phase_ = Phase::replaying;
            armTimer(settings_.serverTimeout, &Pair::serverTooSlow);
            log("server connected");
            if (tls) {
                secure(&Conversation::serverConnected);
                return;
            }
            conversation_->serverConnected();
            if (!ended_) updateReading();
        });
}

void Pair::secureServer() {
    if (ended_) return;
    if (!server_ || !server_->connected()) {
        serverLost("TLS asked for without a server connection");
        return;
    }
    secure(&Conversation::serverSecured);
}

void Pair::secure(void (Conversation::*then)()) {
    if (!settings_.tls) {
        serverLost("TLS is not available");
        return;
    }
    server_->startTls(
        *settings_.tls, serverHost_,
        [this, then, self = shared_from_this()](std::error_code error, std::string_view why) {
            if (ended_) return;
            if (error) {
                const std::string what = "TLS with " + serverName_ + ": " + std::string(why);
                reportProblem(what);
                if (loginAwaited_)
                    loginOutcome(metrics::LoginResult::serverUnreachable, account_, what);
                conversation_->serverTlsFailed(what);
                end();
                return;
            }
            log("TLS with the server established");
            (conversation_.get()->*then)();
            if (!ended_) updateReading();
        });
}

void Pair::identified(std::string_view account) {
    account_ = account;
    loginAwaited_ = true;
    if (settings_.verbose) log("account " + log::peerText(account) + " identified");
}

void Pair::unknownAccount(std::string_view account) {
    loginOutcome(metrics::LoginResult::unknownAccount, account, "no such account here");
    if (settings_.verbose)
        log("account " + log::peerText(account) + " is not in the accounts file");
}

void Pair::unknownAccountWithheld() {
    loginOutcome(metrics::LoginResult::unknownAccount, "(withheld)", "no such account here");
    log("an account is not in the accounts file (its name is not shown: it came where the "
        "password goes)");
}

void Pair::loginOutcome(metrics::LoginResult result, std::string_view account,
                        std::string_view serverReply) {
    loginAwaited_ = false;
    std::string address;
    if (const auto peer = clientAddress()) {
        auto ip = peer->address();
        if (ip.is_v6() && ip.to_v6().is_v4_mapped())
            ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
        address = ip.to_string();
    }
    metrics::reportLogin({protocol_, account, address, result, serverReply}, settings_.notice);
}

void Pair::log(std::string_view event) const {
    if (!settings_.verbose) return;
    settings_.verbose(std::string(protocol_) + " pair " + std::to_string(number_) + ": " +
                      std::string(event));
}

void Pair::reportProblem(std::string_view text) {
    if (settings_.problem) settings_.problem(text);
}

void Pair::holdClient(bool hold) {
    clientHeld_ = hold;
    if (!ended_) updateReading();
}

void Pair::inetConnect(std::function<void()> then) {
    if (ended_) return;
    // Identified: the dial has its own bound, and then the server has.
    phase_ = Phase::dialling;
    timer_.cancel();
    if (admission_) admission_->identified();
    // The link may take a minute; the pair may be gone by then.
    auto guarded = [weak = weak_from_this(), then = std::move(then)] {
        auto self = weak.lock();
        if (self && !self->ended_) then();
    };
    if (settings_.inetConnect) {
        settings_.inetConnect([executor = client_->executor(), guarded = std::move(guarded)] {
            asio::dispatch(executor, guarded);
        });
    } else {
        asio::post(client_->executor(), std::move(guarded));
    }
}

void Pair::rearmIdle() {
    if (settings_.rearmIdle) settings_.rearmIdle();
}

void Pair::relaying() {
    if (ended_ || phase_ == Phase::relaying || phase_ == Phase::clientGone) return;
    timer_.cancel();
    if (!clientSentAll_) {
        phase_ = Phase::relaying;
        armStallCheck();
        return;
    }
    // The client ended its side while the replay ran: once what it sent has been passed
    // on (the conversation does that right after this call), pass its end on as well.
    clientGone();
    asio::post(client_->executor(), [self = shared_from_this()] {
        if (!self->ended_ && self->server_) self->followClientEnd();
    });
}

bool Pair::passThrough() {
    if (ended_ || !server_ || phase_ != Phase::relaying || !settings_.zeroCopy) return false;
    // Both directions or neither: the pair's bounds and its teardown see them as one.
    if (!client_->spliceInto(*server_)) return false;
    if (server_->spliceInto(*client_)) return true;
    client_->stopSplicing();
    return false;
}

void Pair::endpointSpliced(Endpoint& endpoint, std::size_t bytes) {
    if (isClient(endpoint)) {
        fromClient_ += bytes;
    } else {
        fromServer_ += bytes;
        if (phase_ == Phase::clientGone) armTimer(settings_.linger, &Pair::end);
    }
    rearmIdle();
}

void Pair::clientGone() {
    phase_ = Phase::clientGone;
    armTimer(settings_.linger, &Pair::end);
}

void Pair::followClientEnd() {
    switch (conversation_->clientBacklog()) {
        case ClientBacklog::answered:
            end();
            return;
        case ClientBacklog::passedOn:
            if (!endPassedOn_) {
                endPassedOn_ = true;
                server_->shutdownSend();
            }
            return;
        case ClientBacklog::held:
            return;
    }
}

void Pair::endpointData(Endpoint& endpoint, std::string_view block) {
    auto self = shared_from_this();
    if (isClient(endpoint)) {
        fromClient_ += block.size();
        if (phase_ == Phase::unidentified) armSilenceBound();
        // A block that may name an account waits while a changed accounts file is read
        // off this thread, rather than the lookup reading it here, with every other pair
        // of the thread waiting.
        if ((phase_ == Phase::unidentified ||
             (phase_ == Phase::relaying && conversation_->namesAccountsWhileRelaying())) &&
            settings_.accountsCurrent &&
            !settings_.accountsCurrent([weak = weak_from_this(), executor = client_->executor()] {
                asio::dispatch(executor, [weak] {
                    if (auto pair = weak.lock()) pair->accountsReady();
                });
            })) {
            waitingForAccounts_ = true;
            blockForAccounts_.assign(block);
            updateReading();
            return;
        }
        conversation_->clientData(block);
    } else {
        fromServer_ += block.size();
        // Half-closed: the client waits for the answers; the bound is on silence.
        if (phase_ == Phase::clientGone) armTimer(settings_.linger, &Pair::end);
        conversation_->serverData(block);
        // Over TLS the server may never end by itself: the last answer is the end.
        if (phase_ == Phase::clientGone && !ended_) followClientEnd();
    }
}

void Pair::accountsReady() {
    if (ended_ || !waitingForAccounts_) return;
    waitingForAccounts_ = false;
    const std::string block = std::move(blockForAccounts_);
    blockForAccounts_.clear();
    conversation_->clientData(block);
    if (!ended_) updateReading();
}

void Pair::endpointClosed(Endpoint& endpoint) {
    auto self = shared_from_this();
    if (!isClient(endpoint)) {
        serverLost("the server closed the connection");
        return;
    }
    endsBecause("client");
    if (phase_ == Phase::relaying && server_ && server_->connected()) {
        // A client that half-closes after its last command (QUIT, say) still reads the
        // answer: pass the end on to the server and wait for its own end, within a bound.
        clientGone();
        followClientEnd();
        return;
    }
    if ((phase_ == Phase::dialling || phase_ == Phase::connecting) &&
        !conversation_->sentMoreThanItsName()) {
        log("client left before its server was reached");
        conversation_->clientClosed();
        end();
        return;
    }
    if (phase_ == Phase::dialling || phase_ == Phase::connecting || phase_ == Phase::replaying) {
        // A whole session sent at once: it is held until the replay is over.
        clientSentAll_ = true;
        return;
    }
    if (phase_ == Phase::clientGone) return;
    if (conversation_) conversation_->clientClosed();
    end();
}

void Pair::endpointFailed(Endpoint& endpoint, std::error_code error) {
    auto self = shared_from_this();
    if (isClient(endpoint)) {
        // Whatever the protocol: nobody is left to read what the server would send.
        endsBecause("client");
        end();
    } else {
        serverLost(error.message());
    }
}

void Pair::endpointDrained(Endpoint&) {
    if (!ended_) updateReading();
}

void Pair::endpointPeerEnding(Endpoint& endpoint) {
    if (!isClient(endpoint) || clientEnding_) return;
    // It may have closed for good, or only ended its side and still wait for answers.
    // Either way what it sent is still passed on; but once nothing moves for as long as a
    // goodbye may take, nobody is left to wait for.
    clientEnding_ = true;
    log("client ended its side while held");
    if (phase_ == Phase::relaying) armStallCheck();
}

void Pair::serverLost(std::string_view why) {
    auto self = shared_from_this();
    log("server ended: " + std::string(why));
    endsBecause("server");
    if (loginAwaited_) loginOutcome(metrics::LoginResult::serverUnreachable, account_, why);
    conversation_->serverEnded(why);
    end();
}

void Pair::armTimer(std::chrono::milliseconds after, void (Pair::*expired)()) {
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), expired](const std::error_code& error) {
        if (!error && !self->ended_) (self.get()->*expired)();
    });
}

void Pair::idleTooLong() {
    const bool slow = std::chrono::steady_clock::now() >= loginDeadline_;
    log(slow ? "client took too long to log in" : "client idle for too long");
    endsBecause("timeout");
    sendToClient(slow ? slowLoginReply_ : idleReply_);
    end();
}

// Silence restarts the idle bound; the login bound runs from the accept whatever comes.
void Pair::armSilenceBound() {
    const auto idleEnd = std::chrono::steady_clock::now() + settings_.idleTimeout;
    timer_.expires_at(std::min(idleEnd, loginDeadline_));
    timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
        if (!error && !self->ended_) self->idleTooLong();
    });
}

// Progress is looked at a few times within the bound rather than noted at every byte.
void Pair::armStallCheck() {
    movedAtLastLook_ = bytesMoved();
    lastMoved_ = std::chrono::steady_clock::now();
    checkProgress();
}

void Pair::checkProgress() {
    const auto bound =
        clientEnding_ ? std::min(settings_.linger, settings_.stallTimeout) : settings_.stallTimeout;
    const auto now = std::chrono::steady_clock::now();
    if (const auto moved = bytesMoved(); moved != movedAtLastLook_) {
        movedAtLastLook_ = moved;
        lastMoved_ = now;
    } else if (now - lastMoved_ >= bound) {
        log(clientEnding_ ? "client gone and nothing moves any more"
                          : "nothing moved either way for too long");
        endsBecause(clientEnding_ ? "client" : "timeout");
        end();
        return;
    }
    timer_.expires_at(std::min(lastMoved_ + bound, now + bound / 4));
    timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
        if (!error && !self->ended_ && self->phase_ == Phase::relaying) self->checkProgress();
    });
}

std::uint64_t Pair::bytesMoved() const {
    return fromClient_ + fromServer_ + client_->bytesWritten() +
           (server_ ? server_->bytesWritten() : 0);
}

void Pair::serverTooSlow() {
    endsBecause("timeout");
    serverLost("the server did not answer in time");
}

void Pair::updateReading() {
    // Never read from one side faster than the other side takes it.
    // Before there is a server, a client's own unread answers are all that can hold it.
    client_->setReading(!clientHeld_ && !waitingForAccounts_ && phase_ != Phase::clientGone &&
                        !client_->aboveHighWater() && !(server_ && server_->aboveHighWater()));
    if (server_ && server_->connected()) server_->setReading(!client_->aboveHighWater());
}

void Pair::end() {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    log("ended; " + std::to_string(fromClient_) + " bytes from the client, " +
        std::to_string(fromServer_) + " from the server");
    countEnd(true);
    // What is on its way through a pipe is delivered as the queues are.
    client_->stopSplicing();
    if (server_) server_->stopSplicing();
    auto first = order_ == TeardownOrder::clientFirst ? client_ : server_;
    auto second = order_ == TeardownOrder::clientFirst ? server_ : client_;
    if (first) first->release(settings_.linger);
    if (second) second->release(settings_.linger);
    if (ended_handler_) ended_handler_(key_);
}

}  // namespace postwick::net

namespace postwick::net {

void Pair::countEnd(bool told) {
    if (!counted_) return;
    counted_ = false;
    auto& table = metrics::registry();
    table.session(metricsProtocol_).sub();
    table.relayed(metricsProtocol_, metrics::Direction::fromClient).add(fromClient_);
    table.relayed(metricsProtocol_, metrics::Direction::fromServer).add(fromServer_);
    const std::chrono::duration<double> lasted = std::chrono::steady_clock::now() - startedAt_;
    if (!serverName_.empty()) table.sessionDuration.observe(lasted.count());
    if (!told || !settings_.sessionEnded) return;
    log::SessionSummary summary;
    summary.protocol = metrics::labelOf(metricsProtocol_);
    summary.account = account_;
    summary.server = serverName_;
    summary.bytesIn = fromClient_;
    summary.bytesOut = fromServer_;
    summary.durationSeconds = lasted.count();
    summary.end = endReason_.empty() ? "relay" : endReason_;
    settings_.sessionEnded(summary);
}

}  // namespace postwick::net
