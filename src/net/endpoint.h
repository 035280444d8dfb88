// One TCP connection of a pair: reads blocks, queues what cannot be written at once,
// and on release delivers what is queued before it closes.
//
// Reads wait for readiness and then read into one scratch buffer shared by the whole
// core thread, so an idle connection holds no buffer at all; only bytes the peer has not
// taken yet are kept, in the send queue.
#pragma once

#include <algorithm>
#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace asio::ssl {
class context;
}
struct ssl_ctx_st;
using SSL_CTX = ssl_ctx_st;

namespace postwick::net {

class Endpoint;
class HostLookup;

// What an endpoint tells its owner. None of these is called after release().
class EndpointEvents {
  public:
    virtual ~EndpointEvents() = default;
    virtual void endpointData(Endpoint& endpoint, std::string_view block) = 0;
    virtual void endpointClosed(Endpoint& endpoint) = 0;  // the peer ended the connection
    virtual void endpointFailed(Endpoint& endpoint, std::error_code error) = 0;
    // The send queue, once above the high-water mark, has fallen to the low-water mark.
    virtual void endpointDrained(Endpoint& endpoint) = 0;
    // While reading was held: the peer has ended its direction, with bytes of it perhaps
    // still unread. Said once. (A reset while held comes as endpointFailed.)
    virtual void endpointPeerEnding(Endpoint&) {}
    // Zero copy: `bytes` of this endpoint's peer went on to the other endpoint's peer.
    virtual void endpointSpliced(Endpoint&, std::size_t /*bytes*/) {}
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
  public:
    static constexpr std::size_t highWater = 256 * 1024;
    static constexpr std::size_t lowWater = 64 * 1024;
    static constexpr std::size_t maxRead = 1024 * 1024;
    static constexpr std::size_t minRead = 16 * 1024;
    // Before login: commands are short, and a client that floods them is answered in
    // small steps, so that it cannot keep the thread from everyone else for long.
    static constexpr std::size_t loginRead = 4 * 1024;
    // Passing through: a read that fills this much makes the transfer bulk, which then
    // goes through a pipe; below it blocks are copied, fewer system calls than a splice.
    static constexpr std::size_t copyBlock = 16 * 1024;

    using ConnectHandler = std::function<void(std::error_code, std::string_view stage)>;

    // An accepted connection.
    Endpoint(asio::ip::tcp::socket socket, EndpointEvents& owner);
    // A connection still to be made with connect().
    Endpoint(const asio::any_io_executor& executor, EndpointEvents& owner);
    ~Endpoint();

    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Resolve and connect, within the time bound. The handler is not called after release().
    // `stage` names the step that failed ("resolve", "connect").
    void connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                 ConnectHandler handler);

    // Deliver blocks while on; off leaves incoming bytes in the kernel (TCP flow control).
    void setReading(bool on);
    // While reading is off, look at the connection this often for the peer's reset or end
    // (zero: never), which would otherwise wait behind the unread bytes.
    void watchWhileHeld(std::chrono::milliseconds every) { watchEvery_ = every; }

    // The most one read takes, from minRead to maxRead: what the peer's queue still has
    // room for, so that the bytes held for a slow peer stay near the high-water mark.
    void setReadLimit(std::size_t bytes) { readLimit_ = std::clamp(bytes, loginRead, maxRead); }
    // The read limit for an endpoint whose blocks go to `destination`.
    static std::size_t readLimitFor(const Endpoint& destination);

    // Queue bytes for the peer; false (and nothing queued) when not connected or failed.
    bool send(std::string_view bytes);
    std::size_t queued() const;
    bool aboveHighWater() const { return queued() > highWater; }
    // Bytes handed to the kernel so far (ciphertext over TLS): whether anything moves.
    std::uint64_t bytesWritten() const { return written_; }

    // Zero copy: what this connection's peer sends goes on to `to`'s peer through a pipe,
    // without entering user space, after what is queued for `to` already; blocks are no
    // longer delivered, endpointSpliced() is told instead, and the end comes as ever once
    // the pipe is empty. Only between two plaintext connections: false otherwise.
    bool spliceInto(Endpoint& to);
    // Back to blocks; what the pipe still holds is queued for `to`.
    void stopSplicing();

    // No more events. Queued bytes are still written, for at most `linger`; then the
    // connection is shut down and closed.
    void release(std::chrono::milliseconds linger);

    // Ends our direction once the queue is written; the peer's direction stays open. (Over
    // TLS nothing is done: the peer ends the conversation itself.)
    void shutdownSend();

    // Turns the connection into TLS, as its client. The server's certificate must verify
    // against the context's trusted certificates and name `host`. Nothing may be queued.
    // `why` describes a failure for people. Not called after release().
    using TlsHandler = std::function<void(std::error_code, std::string_view why)>;
    void startTls(asio::ssl::context& context, const std::string& host, TlsHandler done);
    // Turns the connection into TLS as its server, with the context's certificate. What is
    // still queued in cleartext (the answer that lets TLS begin) goes out first.
    void acceptTls(SSL_CTX* context, TlsHandler done);
    bool secured() const;

    bool connected() const { return connected_; }
    asio::any_io_executor executor() { return socket_.get_executor(); }
    std::optional<asio::ip::tcp::endpoint> remote() const;

    // The TLS state (endpoint_tls.h), which OpenSSL's callbacks reach too.
    struct Tls;

  private:
    static std::array<char, maxRead>& scratch();
    static std::array<char, maxRead>& cipherScratch();

    bool beginTls(SSL_CTX* context, TlsHandler& done);
    void continueHandshake();
    void armTlsRead();
    void onTlsReadable(const std::error_code& error, bool fromSocket);
    void decryptInput();
    // False once the endpoint has failed (reported from the event loop).
    bool encryptTls(std::string_view bytes);
    bool flushTls();
    bool writeTls();
    // A read as soon as the loop comes to it: whether bytes wait is not known here.
    void armRead();
    // Only right after a read found the socket empty, in the same handler.
    void awaitReadable();
    void onReadable(const std::error_code& error);
    // Passing through, while blocks are small: read, then written on at once.
    void copyReadable();
    void armWatch();
    void lookWhileHeld();
    void spliceReadable();
    void pushSpliced();
    void armSpliceWrite();
    bool spliceBlocked() const;
    // The queue has just been written out: a pipe waiting behind it may go on.
    void queueWritten();
    void armWrite();
    void onWritable(const std::error_code& error);
    void writeQueued();
    void fail(std::error_code error);
    void finishRelease();
    void closeNow();

    asio::ip::tcp::socket socket_;
    EndpointEvents* owner_;  // null once released
    std::string queue_;
    std::size_t queueHead_ = 0;  // bytes of queue_ already written
    std::size_t readLimit_ = maxRead;
    std::uint64_t written_ = 0;
    std::chrono::milliseconds watchEvery_{0};
    bool connected_ = false;
    bool reading_ = false;
    bool readArmed_ = false;
    bool writeArmed_ = false;
    bool wasAboveHighWater_ = false;
    bool peerClosed_ = false;
    bool failed_ = false;
    bool failureReported_ = false;
    bool released_ = false;
    bool shutdownSendPending_ = false;
    bool watchArmed_ = false;
    bool peerEndingSeen_ = false;
    bool peerEndRead_ = false;  // came right behind the last bytes; told at the next read
    std::shared_ptr<HostLookup> lookup_;
    // The connect bound, then the watch while held, then the release bound.
    std::unique_ptr<asio::steady_timer> timer_;
    std::unique_ptr<Tls> tls_;  // once TLS has been started
    struct Splice;
    std::unique_ptr<Splice> splice_;  // while zero copy
};

}  // namespace postwick::net
