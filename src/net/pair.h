// One accepted client and, once its conversation asks, one connection to its real server.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "access_policy.h"
#include "client_limits.h"
#include "conversation.h"
#include "ended_handler.h"
#include "endpoint.h"
#include "endpoint_pipe.h"
#include "log/session_summary.h"
#include "metrics/registry.h"
#include "stall_sweep.h"

namespace asio::ssl {
class context;
}

namespace postwick::net {

class EventThreads;
class TlsCertificate;

// How a listener's clients come to TLS: by asking (STLS, STARTTLS), or from the first byte.
enum class ClientTls { onRequest, fromFirstByte };

// What every pair of the program shares.
struct PairSettings {
    std::string hostName;
    // How long a client may stay silent before it has named its account.
    std::chrono::milliseconds idleTimeout{std::chrono::minutes(10)};
    // The whole time a client may take to name its account, whatever it sends meanwhile.
    std::chrono::milliseconds loginTimeout{std::chrono::seconds(60)};
    // How long a relaying pair may go without a byte moving either way.
    std::chrono::milliseconds stallTimeout{std::chrono::minutes(10)};
    // Transparent plaintext pairs move their bytes through a kernel pipe, not through user
    // space, where the platform has one (platform/zero_copy.h).
    bool zeroCopy = true;
    // How often a connection whose reading is held is looked at for a reset or an end,
    // which would otherwise wait in the kernel behind the bytes it sent.
    std::chrono::milliseconds heldPeerCheck{std::chrono::seconds(1)};
    // How long the server may take to be reached, and then to answer until the replay is over.
    std::chrono::milliseconds serverTimeout{std::chrono::seconds(60)};
    // How long a goodbye may take: delivering what is queued, or a half-closed client's last
    // answers.
    std::chrono::milliseconds linger{std::chrono::seconds(10)};
    // Brings the outside link up, then calls its argument, on any thread: the pair takes
    // the answer back to its own.
    std::function<void(std::function<void()>)> inetConnect;
    // Called from every pair's thread, on every relayed block: must take no lock.
    std::function<void()> rearmIdle;
    // Trusted certificates and TLS settings for servers that take TLS; none: no TLS.
    asio::ssl::context* tls = nullptr;
    // Connections per client address; none: no limit.
    ClientLimits* limits = nullptr;
    // Load balancers whose connections begin with a PROXY header naming the real client;
    // none: no connection may.
    const AccessPolicy* proxies = nullptr;
    // Problems the user must hear of (standard error).
    std::function<void(std::string_view)> problem;
    // One line a conversation event, when asked for (--verbose); never data of the
    // conversation itself.
    std::function<void(std::string_view)> verbose;
    // Lines at the default log level that are not problems: a refused login, for fail2ban.
    std::function<void(std::string_view)> notice;
    // Each session at its end, when asked for (--verbose, or under the service manager).
    std::function<void(const log::SessionSummary&)> sessionEnded;
    // The certificate shown to clients; none: no TLS towards clients.
    TlsCertificate* clientTls = nullptr;
    // Clients not on loopback must be secured before they identify themselves.
    bool requireTls = false;
    // The loops that carry the pairs; none: all on their service's own. Every function
    // above may then be called from any of them at once.
    EventThreads* threads = nullptr;
};

// The life of one session: its phases and their bounds, its place in the limits, the
// conversation that runs on it, the client's half-close and the order of its end. The
// bytes themselves go through its EndpointPipe.
class Pair final : public PairActions,
                   public EndpointEvents,
                   private StallSweep::Swept,
                   public std::enable_shared_from_this<Pair> {
  public:
    // `idleReply` goes to a client that stays silent too long before it is identified,
    // `slowLoginReply` to one that has not named its account within the login bound.
    Pair(std::int16_t key, asio::ip::tcp::socket client, const PairSettings& settings,
         TeardownOrder order, const std::string& idleReply, const std::string& slowLoginReply,
         EndedHandler ended, std::string_view protocol = {});
    ~Pair() override;

    // Makes the conversation, which greets the client, and starts reading. With
    // fromFirstByte the TLS handshake comes first, within the idle bound.
    void start(const ConversationFactory& makeConversation, ClientTls tls = ClientTls::onRequest);

    // It counts against its address's limits until it ends, as unidentified until it
    // names its account.
    void admitted(ClientLimits::Ticket ticket) { admission_.emplace(std::move(ticket)); }
    // The client as a load balancer's PROXY header named it, for the log and for checks
    // by address; without one, the connection's own peer.
    void setClientAddress(const asio::ip::tcp::endpoint& client) { clientAddress_ = client; }
    std::optional<asio::ip::tcp::endpoint> clientAddress() const;

    // Closes both connections at once, without a teardown or any further event: for the
    // program's own end.
    void abandon();

    std::int16_t key() const { return key_; }
    // The loop it lives on; everything but its making and abandon() runs there.
    asio::any_io_executor executor() const { return pipe_.executor(); }
    bool identifiedYet() const { return phase_ != Phase::unidentified; }
    // Tells the client `reply` and ends the pair.
    void dismiss(const std::string& reply);
    bool ended() const { return ended_; }

    // PairActions
    void sendToClient(std::string_view bytes) override;
    void sendToServer(std::string_view bytes) override;
    void connectServer(const std::string& host, std::uint16_t port, bool tls) override;
    void secureServer() override;
    void reportProblem(std::string_view text) override;
    void identified(std::string_view account, std::string_view mechanism = {}) override;
    void unknownAccount(std::string_view account) override;
    void unknownAccountWithheld() override;
    void loginOutcome(session::LoginResult result, std::string_view account,
                      std::string_view serverReply) override;
    void endPair() override { end(); }
    void holdClient(bool hold) override;
    void inetConnect(std::function<void()> then) override;
    std::function<void()> onOwnThread(std::function<void()> then) override;
    void rearmIdle() override;
    void relaying() override;
    bool passThrough() override;
    const std::string& localHostName() const override { return settings_.hostName; }
    ClientSecurity clientSecurity() const override;
    bool mustSecureFirst() const override;
    std::string clientAddressText() const override;
    void secureClient() override;

    // EndpointEvents
    void endpointData(Endpoint& endpoint, std::string_view block) override;
    void endpointClosed(Endpoint& endpoint) override;
    void endpointFailed(Endpoint& endpoint, std::error_code error) override;
    void endpointDrained(Endpoint& endpoint) override;
    void endpointPeerEnding(Endpoint& endpoint) override;
    void endpointSpliced(Endpoint& endpoint, std::size_t bytes) override;

  private:
    enum class Phase {
        unidentified,  // the conversation answers the client itself
        dialling,      // the outside link is being brought up
        connecting,    // resolving and connecting to the server
        replaying,     // connected; the conversation replays the identification
        relaying,      // both directions copied
        clientGone,    // the client half-closed; the server's last answers still go to it
    };

    void converse(const ConversationFactory& makeConversation);
    // The client's TLS handshake; `secured` runs once it is up, and a failure ends the pair.
    void acceptClientTls(std::function<void()> secured);
    void serverLost(std::string_view why);
    // Starts TLS on the server side; `then` runs once it is secured.
    void secure(void (Conversation::*then)());
    void end();
    void updateReading();
    void armTimer(std::chrono::milliseconds after, void (Pair::*expired)());
    void idleTooLong();
    void armSilenceBound();
    void waitForSilence();
    void clientGone();
    // The client has ended its side: pass that on, or end, as far as the conversation says.
    void followClientEnd();
    void serverTooSlow();
    void armStallCheck();
    void checkProgress();
    void swept() override;
    void leaveSweep();
    // Made when a bound is armed: a relaying pair has none while its loop's sweep looks.
    asio::steady_timer& timer();
    void cancelTimer();
    bool isClient(const Endpoint& endpoint) const { return pipe_.isClient(endpoint); }
    void log(std::string_view event) const;
    // Why it ends, for its summary, unless an earlier cause was given.
    void endsBecause(std::string_view why) {
        if (endReason_.empty()) endReason_ = why;
    }
    // Out of the sessions open now, once; with its bytes, duration and summary at an end.
    void countEnd(bool told);

    std::uint64_t number_;  // for the log: unlike keys, never used again by the process
    const PairSettings& settings_;
    const std::string& idleReply_;
    const std::string& slowLoginReply_;
    std::optional<ClientLimits::Ticket> admission_;
    std::optional<asio::ip::tcp::endpoint> clientAddress_;
    EndedHandler ended_handler_;
    std::unique_ptr<asio::steady_timer> timer_;  // the one bound running in the current phase
    EndpointPipe pipe_;
    std::string serverHost_;  // the name the server's certificate must carry
    std::string serverName_;  // host:port, for messages
    std::unique_ptr<Conversation> conversation_;
    std::string_view protocol_;  // "POP3", "SMTP": for the log
    std::chrono::steady_clock::time_point startedAt_;
    std::string account_;         // as identified, for the summary
    std::string_view endReason_;  // "client", "server", "timeout"; empty: the relay's own
    // Until the account is named: the end of the whole time allowed for it.
    std::chrono::steady_clock::time_point loginDeadline_;
    std::chrono::steady_clock::time_point lastHeard_;  // from the client, until then
    bool silenceArmed_ = false;                        // the timer waits for its bound
    // While relaying: what had moved at the last look, and when that last changed.
    std::uint64_t movedAtLastLook_ = 0;
    std::chrono::steady_clock::time_point lastMoved_;
    // The small ones together: every idle session holds them.
    std::int16_t key_;
    TeardownOrder order_;
    Phase phase_ = Phase::unidentified;
    metrics::Protocol metricsProtocol_;
    bool counted_ = false;       // among the sessions open now
    bool loginAwaited_ = false;  // identified, and how its login ends not told yet
    bool clientEnding_ = false;
    bool clientOnLoopback_ = false;
    bool clientHeld_ = false;
    bool clientSentAll_ = false;  // the client ended its side before the replay was over
    bool endPassedOn_ = false;    // the server has been told the client's end
    bool ended_ = false;
};

}  // namespace postwick::net
