// The two endpoints of one session and the bytes between them: what is queued for either
// side, how fast each is read, and the kernel's own copying where both sides allow it.
// What the bytes mean, and when the session ends, is the pair's.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "endpoint.h"

namespace postwick::net {

// Which endpoint a teardown releases first; the peer of the first sees its end first.
enum class TeardownOrder { clientFirst, serverFirst };

class EndpointPipe {
  public:
    // Both endpoints tell `events` what happens on them; `heldPeerCheck` as in PairSettings.
    EndpointPipe(asio::ip::tcp::socket client, EndpointEvents& events,
                 std::chrono::milliseconds heldPeerCheck);

    Endpoint& client() const { return *client_; }
    // None until the first connectServer().
    Endpoint* server() const { return server_.get(); }
    bool hasServer() const { return server_ != nullptr; }
    bool isClient(const Endpoint& endpoint) const { return &endpoint == client_.get(); }
    asio::any_io_executor executor() const { return client_->executor(); }

    // A fresh, unconnected server endpoint; the one before, if any, is let go, what is
    // queued for it still delivered within `linger`.
    Endpoint& newServer(std::chrono::milliseconds linger);

    // Queue bytes for one side; true when its queue is now past its high-water mark, so
    // that the other side must be read no further for now (updateReading()).
    bool toClient(std::string_view bytes);
    bool toServer(std::string_view bytes);  // dropped while there is no server

    // Never reads one side faster than the other side takes it. `clientMayRead`: whether
    // the session wants the client read at all now.
    void updateReading(bool clientMayRead);

    // Both directions through the kernel, or neither: true when they are.
    bool splice();
    void stopSplicing();

    // Bytes read from each side, by the session and by the kernel's copying.
    void counted(const Endpoint& from, std::size_t bytes);
    std::uint64_t fromClient() const { return fromClient_; }
    std::uint64_t fromServer() const { return fromServer_; }
    // Read and written, both sides: whether anything moves at all.
    std::uint64_t bytesMoved() const;

    // Lets both endpoints go in `order`, each delivering what is queued within `linger`.
    void release(TeardownOrder order, std::chrono::milliseconds linger);

  private:
    EndpointEvents& events_;
    std::chrono::milliseconds heldPeerCheck_;
    std::shared_ptr<Endpoint> client_;
    std::shared_ptr<Endpoint> server_;
    std::uint64_t fromClient_ = 0;
    std::uint64_t fromServer_ = 0;
};

}  // namespace postwick::net
