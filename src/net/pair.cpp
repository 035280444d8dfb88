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

metrics::LoginResult countedAs(session::LoginResult result) {
    switch (result) {
        case session::LoginResult::routed:
            return metrics::LoginResult::routed;
        case session::LoginResult::unknownAccount:
            return metrics::LoginResult::unknownAccount;
        case session::LoginResult::serverRefused:
            return metrics::LoginResult::serverRefused;
        case session::LoginResult::serverUnreachable:
            return metrics::LoginResult::serverUnreachable;
        case session::LoginResult::temporaryFailure:
            break;
    }
    return metrics::LoginResult::temporaryFailure;
}

std::atomic<std::uint64_t> lastNumber{0};

}  // namespace

Pair::Pair(std::int16_t key, asio::ip::tcp::socket client, const PairSettings& settings,
           TeardownOrder order, const std::string& idleReply, const std::string& slowLoginReply,
           EndedHandler ended, std::string_view protocol)
    : number_(++lastNumber),
      settings_(settings),
      idleReply_(idleReply),
      slowLoginReply_(slowLoginReply),
      ended_handler_(std::move(ended)),
      pipe_(std::move(client), *this, settings.heldPeerCheck),
      protocol_(protocol),
      key_(key),
      order_(order),
      metricsProtocol_(metrics::protocolNamed(protocol)) {}

Pair::~Pair() {
    abandon();
}

void Pair::abandon() {
    if (!ended_) countEnd(false);
    ended_ = true;
    cancelTimer();
    leaveSweep();
    pipe_.release(TeardownOrder::clientFirst, std::chrono::milliseconds(0));
}

std::optional<asio::ip::tcp::endpoint> Pair::clientAddress() const {
    return clientAddress_ ? clientAddress_ : pipe_.client().remote();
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
    pipe_.client().acceptTls(context.get(),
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
    pipe_.client().setReadLimit(Endpoint::loginRead);
    armSilenceBound();
    conversation_->clientAccepted();
    if (!ended_) updateReading();
}

ClientSecurity Pair::clientSecurity() const {
    if (pipe_.client().secured()) return ClientSecurity::secured;
    return settings_.clientTls ? ClientSecurity::canSecure : ClientSecurity::plain;
}

bool Pair::mustSecureFirst() const {
    return settings_.requireTls && !clientOnLoopback_ && !pipe_.client().secured();
}

void Pair::secureClient() {
    if (ended_) return;
    if (!settings_.clientTls || pipe_.client().secured()) {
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
    if (pipe_.toClient(bytes)) updateReading();
}

void Pair::sendToServer(std::string_view bytes) {
    if (ended_) return;
    if (pipe_.toServer(bytes)) updateReading();
}

void Pair::connectServer(const std::string& host, std::uint16_t port, bool tls) {
    if (ended_) return;
    // A client that ended its side before the move still has its end passed on.
    if (phase_ == Phase::clientGone) clientSentAll_ = true;
    endPassedOn_ = false;
    phase_ = Phase::connecting;
    cancelTimer();
    leaveSweep();
    serverHost_ = host;
    serverName_ = (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" +
                  std::to_string(port);
    Endpoint& server = pipe_.newServer(settings_.linger);
    log("connecting to " + serverName_ + (tls ? " (TLS)" : ""));
    server.connect(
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
    if (!pipe_.hasServer() || !pipe_.server()->connected()) {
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
    pipe_.server()->startTls(
        *settings_.tls, serverHost_,
        [this, then, self = shared_from_this()](std::error_code error, std::string_view why) {
            if (ended_) return;
            if (error) {
                const std::string what = "TLS with " + serverName_ + ": " + std::string(why);
                reportProblem(what);
                if (loginAwaited_)
                    loginOutcome(session::LoginResult::serverUnreachable, account_, what);
                conversation_->serverTlsFailed(what);
                end();
                return;
            }
            log("TLS with the server established");
            (conversation_.get()->*then)();
            if (!ended_) updateReading();
        });
}

void Pair::identified(std::string_view account, std::string_view mechanism) {
    account_ = account;
    loginAwaited_ = true;
    if (!settings_.verbose) return;
    log("account " + log::peerText(account) + " identified" +
        (mechanism.empty() ? std::string() : " by " + log::peerText(mechanism)));
}

void Pair::unknownAccount(std::string_view account) {
    loginOutcome(session::LoginResult::unknownAccount, account, "no such account here");
    if (settings_.verbose)
        log("account " + log::peerText(account) + " is not in the accounts file");
}

void Pair::unknownAccountWithheld() {
    loginOutcome(session::LoginResult::unknownAccount, "(withheld)", "no such account here");
    log("an account is not in the accounts file (its name is not shown: it came where the "
        "password goes)");
}

void Pair::loginOutcome(session::LoginResult result, std::string_view account,
                        std::string_view serverReply) {
    loginAwaited_ = false;
    const std::string address = clientAddressText();
    metrics::reportLogin({protocol_, account, address, countedAs(result), serverReply},
                         settings_.notice);
}

std::string Pair::clientAddressText() const {
    const auto peer = clientAddress();
    if (!peer) return {};
    auto ip = peer->address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    return ip.to_string();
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
    cancelTimer();
    if (admission_) admission_->identified();
    // The link may take a minute; the pair may be gone by then.
    auto guarded = [weak = weak_from_this(), then = std::move(then)] {
        auto self = weak.lock();
        if (self && !self->ended_) then();
    };
    if (settings_.inetConnect) {
        settings_.inetConnect([executor = pipe_.executor(), guarded = std::move(guarded)] {
            asio::dispatch(executor, guarded);
        });
    } else {
        asio::post(pipe_.executor(), std::move(guarded));
    }
}

std::function<void()> Pair::onOwnThread(std::function<void()> then) {
    return [weak = weak_from_this(), executor = pipe_.executor(), then = std::move(then)] {
        asio::dispatch(executor, [weak, then] {
            auto self = weak.lock();
            if (self && !self->ended_) then();
        });
    };
}

void Pair::rearmIdle() {
    if (settings_.rearmIdle) settings_.rearmIdle();
}

void Pair::relaying() {
    if (ended_ || phase_ == Phase::relaying || phase_ == Phase::clientGone) return;
    cancelTimer();
    if (!clientSentAll_) {
        phase_ = Phase::relaying;
        armStallCheck();
        return;
    }
    // The client ended its side while the replay ran: once what it sent has been passed
    // on (the conversation does that right after this call), pass its end on as well.
    clientGone();
    asio::post(pipe_.executor(), [self = shared_from_this()] {
        if (!self->ended_ && self->pipe_.hasServer()) self->followClientEnd();
    });
}

bool Pair::passThrough() {
    if (ended_ || phase_ != Phase::relaying || !settings_.zeroCopy) return false;
    if (!pipe_.splice()) return false;
    // Nothing of either side reaches the conversation any more: an idle session need not
    // keep it. Let go once the call it came from has returned.
    asio::post(pipe_.executor(), [self = shared_from_this()] { self->conversation_.reset(); });
    return true;
}

void Pair::endpointSpliced(Endpoint& endpoint, std::size_t bytes) {
    pipe_.counted(endpoint, bytes);
    if (!isClient(endpoint) && phase_ == Phase::clientGone) armTimer(settings_.linger, &Pair::end);
    rearmIdle();
}

void Pair::clientGone() {
    phase_ = Phase::clientGone;
    armTimer(settings_.linger, &Pair::end);
}

void Pair::followClientEnd() {
    // Without a conversation everything the client sent went on as it came.
    switch (conversation_ ? conversation_->clientBacklog() : ClientBacklog::passedOn) {
        case ClientBacklog::answered:
            end();
            return;
        case ClientBacklog::passedOn:
            if (!endPassedOn_) {
                endPassedOn_ = true;
                pipe_.server()->shutdownSend();
            }
            return;
        case ClientBacklog::held:
            return;
    }
}

void Pair::endpointData(Endpoint& endpoint, std::string_view block) {
    auto self = shared_from_this();
    pipe_.counted(endpoint, block.size());
    if (!conversation_) {
        // Passed through, then back to blocks (no pipe to be had): copied as they come.
        if (isClient(endpoint)) {
            sendToServer(block);
        } else {
            sendToClient(block);
            if (phase_ == Phase::clientGone) armTimer(settings_.linger, &Pair::end);
        }
        return;
    }
    if (isClient(endpoint)) {
        if (phase_ == Phase::unidentified) armSilenceBound();
        conversation_->clientData(block);
    } else {
        // Half-closed: the client waits for the answers; the bound is on silence.
        if (phase_ == Phase::clientGone) armTimer(settings_.linger, &Pair::end);
        conversation_->serverData(block);
        // Over TLS the server may never end by itself: the last answer is the end.
        if (phase_ == Phase::clientGone && !ended_) followClientEnd();
    }
}

void Pair::endpointClosed(Endpoint& endpoint) {
    auto self = shared_from_this();
    if (!isClient(endpoint)) {
        serverLost("the server closed the connection");
        return;
    }
    endsBecause("client");
    if (phase_ == Phase::relaying && pipe_.hasServer() && pipe_.server()->connected()) {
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
    if (loginAwaited_) loginOutcome(session::LoginResult::serverUnreachable, account_, why);
    if (conversation_) conversation_->serverEnded(why);
    end();
}

asio::steady_timer& Pair::timer() {
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(pipe_.executor());
    return *timer_;
}

void Pair::cancelTimer() {
    silenceArmed_ = false;
    if (timer_) timer_->cancel();
}

void Pair::armTimer(std::chrono::milliseconds after, void (Pair::*expired)()) {
    leaveSweep();
    silenceArmed_ = false;
    timer().expires_after(after);
    timer_->async_wait([self = shared_from_this(), expired](const std::error_code& error) {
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
// The timer is moved on only once it comes due: moved at every command, it would set
// the loop's timer again each time.
void Pair::armSilenceBound() {
    lastHeard_ = std::chrono::steady_clock::now();
    if (!silenceArmed_) waitForSilence();
}

void Pair::waitForSilence() {
    silenceArmed_ = true;
    timer().expires_at(std::min(lastHeard_ + settings_.idleTimeout, loginDeadline_));
    timer_->async_wait([self = shared_from_this()](const std::error_code& error) {
        if (error) return;  // another bound took the timer; it said so
        self->silenceArmed_ = false;
        if (self->ended_ || self->phase_ != Phase::unidentified) return;
        const auto due =
            std::min(self->lastHeard_ + self->settings_.idleTimeout, self->loginDeadline_);
        if (std::chrono::steady_clock::now() >= due) {
            self->idleTooLong();
        } else {
            self->waitForSilence();
        }
    });
}

// Progress is looked at a few times within the bound rather than noted at every byte.
void Pair::armStallCheck() {
    movedAtLastLook_ = pipe_.bytesMoved();
    lastMoved_ = std::chrono::steady_clock::now();
    checkProgress();
}

void Pair::checkProgress() {
    const auto bound =
        clientEnding_ ? std::min(settings_.linger, settings_.stallTimeout) : settings_.stallTimeout;
    const auto now = std::chrono::steady_clock::now();
    if (const auto moved = pipe_.bytesMoved(); moved != movedAtLastLook_) {
        movedAtLastLook_ = moved;
        lastMoved_ = now;
    } else if (now - lastMoved_ >= bound) {
        log(clientEnding_ ? "client gone and nothing moves any more"
                          : "nothing moved either way for too long");
        endsBecause(clientEnding_ ? "client" : "timeout");
        end();
        return;
    }
    if (!clientEnding_) {
        // The loop's sweep looks again; the pair itself holds nothing that waits.
        timer_.reset();
        StallSweep::of(pipe_.executor())
            .join(*this, std::max(settings_.stallTimeout / 4, std::chrono::milliseconds(1)),
                  pipe_.executor());
        return;
    }
    leaveSweep();
    timer().expires_at(std::min(lastMoved_ + bound, now + bound / 4));
    timer_->async_wait([self = shared_from_this()](const std::error_code& error) {
        if (!error && !self->ended_ && self->phase_ == Phase::relaying) self->checkProgress();
    });
}

void Pair::swept() {
    auto self = shared_from_this();
    if (ended_ || phase_ != Phase::relaying || clientEnding_) {
        leaveSweep();
        return;
    }
    checkProgress();
}

void Pair::leaveSweep() {
    if (StallSweep::joined(*this)) StallSweep::of(pipe_.executor()).leave(*this);
}

void Pair::serverTooSlow() {
    endsBecause("timeout");
    serverLost("the server did not answer in time");
}

void Pair::updateReading() {
    pipe_.updateReading(!clientHeld_ && phase_ != Phase::clientGone);
}

void Pair::end() {
    if (ended_) return;
    ended_ = true;
    cancelTimer();
    leaveSweep();
    log("ended; " + std::to_string(pipe_.fromClient()) + " bytes from the client, " +
        std::to_string(pipe_.fromServer()) + " from the server");
    countEnd(true);
    // What is on its way through a pipe is delivered as the queues are.
    pipe_.stopSplicing();
    pipe_.release(order_, settings_.linger);
    if (ended_handler_) ended_handler_(key_);
}

}  // namespace postwick::net

namespace postwick::net {

void Pair::countEnd(bool told) {
    if (!counted_) return;
    counted_ = false;
    auto& table = metrics::registry();
    table.session(metricsProtocol_).sub();
    table.relayed(metricsProtocol_, metrics::Direction::fromClient).add(pipe_.fromClient());
    table.relayed(metricsProtocol_, metrics::Direction::fromServer).add(pipe_.fromServer());
    const std::chrono::duration<double> lasted = std::chrono::steady_clock::now() - startedAt_;
    if (!serverName_.empty()) table.sessionDuration.observe(lasted.count());
    if (!told || !settings_.sessionEnded) return;
    log::SessionSummary summary;
    summary.protocol = metrics::labelOf(metricsProtocol_);
    summary.account = account_;
    summary.server = serverName_;
    summary.bytesIn = pipe_.fromClient();
    summary.bytesOut = pipe_.fromServer();
    summary.durationSeconds = lasted.count();
    summary.end = endReason_.empty() ? "relay" : endReason_;
    settings_.sessionEnded(summary);
}

}  // namespace postwick::net
