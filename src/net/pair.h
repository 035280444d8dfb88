// One accepted client and, once its conversation asks, one connection to its real server.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "conversation.h"
#include "endpoint.h"

namespace postwick::net {

// Which endpoint a teardown releases first; the peer of the first sees its end first.
enum class TeardownOrder { clientFirst, serverFirst };

// What every pair of the program shares.
struct PairSettings {
    std::string hostName;
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds linger{std::chrono::seconds(10)};
    // Brings the outside link up, then calls its argument on the core thread.
    std::function<void(std::function<void()>)> inetConnect;
    std::function<void()> rearmIdle;
};

class Pair final : public PairActions,
                   public EndpointEvents,
                   public std::enable_shared_from_this<Pair> {
public:
    using EndedHandler = std::function<void(std::int16_t key)>;

    Pair(std::int16_t key, asio::ip::tcp::socket client, const PairSettings& settings,
         TeardownOrder order, EndedHandler ended);
    ~Pair() override;

    // Makes the conversation, which greets the client, and starts reading.
    void start(const ConversationFactory& makeConversation);

    // Closes both connections at once, without a teardown or any further event: for the
    // program's own end.
    void abandon();

    std::int16_t key() const { return key_; }
    bool ended() const { return ended_; }

    // PairActions
    void sendToClient(std::string_view bytes) override;
    void sendToServer(std::string_view bytes) override;
    void connectServer(const std::string& host, std::uint16_t port) override;
    void endPair() override { end(); }
    void holdClient(bool hold) override;
    void inetConnect(std::function<void()> then) override;
    void rearmIdle() override;
    const std::string& localHostName() const override { return settings_.hostName; }

    // EndpointEvents
    void endpointData(Endpoint& endpoint, std::string_view block) override;
    void endpointClosed(Endpoint& endpoint) override;
    void endpointFailed(Endpoint& endpoint, std::error_code error) override;
    void endpointDrained(Endpoint& endpoint) override;

private:
    void serverLost(std::string_view why);
    void end();
    void updateReading();
    bool isClient(const Endpoint& endpoint) const { return &endpoint == client_.get(); }

    std::int16_t key_;
    const PairSettings& settings_;
    TeardownOrder order_;
    EndedHandler ended_handler_;
    std::shared_ptr<Endpoint> client_;
    std::shared_ptr<Endpoint> server_;
    std::unique_ptr<Conversation> conversation_;
    bool clientHeld_ = false;
    bool ended_ = false;
};

}  // namespace postwick::net
