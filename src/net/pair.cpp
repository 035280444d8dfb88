#include "pair.h"

#include <asio/post.hpp>

namespace postwick::net {

Pair::Pair(std::int16_t key, asio::ip::tcp::socket client, const PairSettings& settings,
           TeardownOrder order, EndedHandler ended)
    : key_(key),
      settings_(settings),
      order_(order),
      ended_handler_(std::move(ended)),
      client_(std::make_shared<Endpoint>(std::move(client), *this)) {}

Pair::~Pair() { abandon(); }

void Pair::abandon() {
    ended_ = true;
    if (client_) client_->release(std::chrono::milliseconds(0));
    if (server_) server_->release(std::chrono::milliseconds(0));
}

void Pair::start(const ConversationFactory& makeConversation) {
    auto self = shared_from_this();
    conversation_ = makeConversation(*this);
    conversation_->clientAccepted();
    if (!ended_) updateReading();
}

void Pair::sendToClient(std::string_view bytes) {
    if (ended_) return;
    client_->send(bytes);
    if (client_->aboveHighWater()) updateReading();
}

void Pair::sendToServer(std::string_view bytes) {
    if (ended_ || !server_) return;
    server_->send(bytes);
    if (server_->aboveHighWater()) updateReading();
}

void Pair::connectServer(const std::string& host, std::uint16_t port) {
    if (ended_) return;
    if (server_) server_->release(settings_.linger);
    server_ = std::make_shared<Endpoint>(client_->executor(), *this);
    server_->connect(host, port, settings_.connectTimeout,
                     [this, self = shared_from_this()](std::error_code error,
                                                       std::string_view stage) {
                         if (ended_) return;
                         if (error) {
                             serverLost(std::string(stage) + ": " + error.message());
                             return;
                         }
                         conversation_->serverConnected();
                         if (!ended_) updateReading();
                     });
}

void Pair::holdClient(bool hold) {
    clientHeld_ = hold;
    if (!ended_) updateReading();
}

void Pair::inetConnect(std::function<void()> then) {
    if (ended_) return;
    // The link may take a minute; the pair may be gone by then.
    auto guarded = [weak = weak_from_this(), then = std::move(then)] {
        auto self = weak.lock();
        if (self && !self->ended_) then();
    };
    if (settings_.inetConnect) {
        settings_.inetConnect(std::move(guarded));
    } else {
        asio::post(client_->executor(), std::move(guarded));
    }
}

void Pair::rearmIdle() {
    if (settings_.rearmIdle) settings_.rearmIdle();
}

void Pair::endpointData(Endpoint& endpoint, std::string_view block) {
    auto self = shared_from_this();
    if (isClient(endpoint)) {
        conversation_->clientData(block);
    } else {
        conversation_->serverData(block);
    }
}

void Pair::endpointClosed(Endpoint& endpoint) {
    auto self = shared_from_this();
    if (isClient(endpoint)) {
        conversation_->clientClosed();
        end();
    } else {
        serverLost("the server closed the connection");
    }
}

void Pair::endpointFailed(Endpoint& endpoint, std::error_code error) {
    auto self = shared_from_this();
    if (isClient(endpoint)) {
        // Whatever the protocol: nobody is left to read what the server would send.
        end();
    } else {
        serverLost(error.message());
    }
}

void Pair::endpointDrained(Endpoint&) {
    if (!ended_) updateReading();
}

void Pair::serverLost(std::string_view why) {
    auto self = shared_from_this();
    conversation_->serverEnded(why);
    end();
}

void Pair::updateReading() {
    // Never read from one side faster than the other side takes it.
    client_->setReading(!clientHeld_ && !(server_ && server_->aboveHighWater()));
    if (server_ && server_->connected()) server_->setReading(!client_->aboveHighWater());
}

void Pair::end() {
    if (ended_) return;
    ended_ = true;
    auto first = order_ == TeardownOrder::clientFirst ? client_ : server_;
    auto second = order_ == TeardownOrder::clientFirst ? server_ : client_;
    if (first) first->release(settings_.linger);
    if (second) second->release(settings_.linger);
    if (ended_handler_) ended_handler_(key_);
}

}  // namespace postwick::net
