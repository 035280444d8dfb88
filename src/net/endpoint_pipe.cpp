#include "endpoint_pipe.h"

namespace postwick::net {

EndpointPipe::EndpointPipe(asio::ip::tcp::socket client, EndpointEvents& events,
                           std::chrono::milliseconds heldPeerCheck)
    : events_(events),
      heldPeerCheck_(heldPeerCheck),
      client_(std::make_shared<Endpoint>(std::move(client), events)) {
    client_->watchWhileHeld(heldPeerCheck_);
}

Endpoint& EndpointPipe::newServer(std::chrono::milliseconds linger) {
    if (server_) server_->release(linger);
    server_ = std::make_shared<Endpoint>(client_->executor(), events_);
    server_->watchWhileHeld(heldPeerCheck_);
    return *server_;
}

bool EndpointPipe::toClient(std::string_view bytes) {
    client_->send(bytes);
    if (server_) server_->setReadLimit(Endpoint::readLimitFor(*client_));
    return client_->aboveHighWater();
}

bool EndpointPipe::toServer(std::string_view bytes) {
    if (!server_) return false;
    server_->send(bytes);
    client_->setReadLimit(Endpoint::readLimitFor(*server_));
    return server_->aboveHighWater();
}

void EndpointPipe::updateReading(bool clientMayRead) {
    // Before there is a server, a client's own unread answers are all that can hold it.
    client_->setReading(clientMayRead && !client_->aboveHighWater() &&
                        !(server_ && server_->aboveHighWater()));
    if (server_ && server_->connected()) server_->setReading(!client_->aboveHighWater());
}

bool EndpointPipe::splice() {
    if (!server_) return false;
    // Both directions or neither: the session's bounds and its teardown see them as one.
    if (!client_->spliceInto(*server_)) return false;
    if (server_->spliceInto(*client_)) return true;
    client_->stopSplicing();
    return false;
}

void EndpointPipe::stopSplicing() {
    client_->stopSplicing();
    if (server_) server_->stopSplicing();
}

void EndpointPipe::counted(const Endpoint& from, std::size_t bytes) {
    (isClient(from) ? fromClient_ : fromServer_) += bytes;
}

std::uint64_t EndpointPipe::bytesMoved() const {
    return fromClient_ + fromServer_ + client_->bytesWritten() +
           (server_ ? server_->bytesWritten() : 0);
}

void EndpointPipe::release(TeardownOrder order, std::chrono::milliseconds linger) {
    auto first = order == TeardownOrder::clientFirst ? client_ : server_;
    auto second = order == TeardownOrder::clientFirst ? server_ : client_;
    if (first) first->release(linger);
    if (second) second->release(linger);
}

}  // namespace postwick::net
