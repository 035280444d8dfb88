// The TLS side of an endpoint: the handshake as a client or a server, decrypting what the socket
// gives, encrypting the queue.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/post.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <cstring>
#include <memory>

#include "endpoint.h"
#include "endpoint_tls.h"
#include "metrics/registry.h"
#include "tls_server_check.h"

namespace postwick::net {
namespace {

std::error_code tlsError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::make_error_code(std::errc::protocol_error);
    return {static_cast<int>(code), asio::error::get_ssl_category()};
}

Endpoint::Tls& stateOf(BIO* bio) {
    return *static_cast<Endpoint::Tls*>(BIO_get_data(bio));
}

int bioWrite(BIO* bio, const char* data, int length) {
    stateOf(bio).output.append(data, static_cast<std::size_t>(length));
    return length;
}

int bioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    auto& tls = stateOf(bio);
    if (tls.input.empty()) {
        if (tls.inputEnded) return 0;
        BIO_set_retry_read(bio);
        return -1;
    }
    const auto n = std::min(tls.input.size(), static_cast<std::size_t>(length));
    std::memcpy(data, tls.input.data(), n);
    tls.input.remove_prefix(n);
    return static_cast<int>(n);
}

long bioControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* endpointBio() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "endpoint");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioControl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

}  // namespace

// Ciphertext as it comes from the socket, shared as the plaintext scratch is.
std::array<char, Endpoint::maxRead>& Endpoint::cipherScratch() {
    thread_local std::unique_ptr<std::array<char, maxRead>> buffer(new std::array<char, maxRead>);
    return *buffer;
}

namespace {

// Every handshake that got under way, counted as it ends.
Endpoint::TlsHandler counted(metrics::TlsSide side, Endpoint::TlsHandler done) {
    return [side, done = std::move(done)](std::error_code error, std::string_view why) {
        metrics::registry()
            .tlsHandshake(side, error ? metrics::TlsResult::failed : metrics::TlsResult::ok)
            .add();
        done(error, why);
    };
}

}  // namespace

void Endpoint::startTls(asio::ssl::context& context, const std::string& host, TlsHandler done) {
    if (!connected_ || failed_ || released_ || tls_ || queued() > 0) {
        done(asio::error::invalid_argument, "the connection cannot be turned into TLS now");
        return;
    }
    if (!beginTls(context.native_handle(), done)) return;
    expectServer(tls_->ssl, host);
    SSL_set_connect_state(tls_->ssl);
    tls_->handshakeDone = counted(metrics::TlsSide::server, std::move(done));
    continueHandshake();
}

void Endpoint::acceptTls(SSL_CTX* context, TlsHandler done) {
    if (!connected_ || failed_ || released_ || tls_ || !context) {
        done(asio::error::invalid_argument, "the connection cannot be turned into TLS now");
        return;
    }
    std::string cleartext = queue_.substr(queueHead_);
    if (!beginTls(context, done)) return;
    // Already plain bytes for the socket: they lead the handshake's records.
    tls_->output = std::move(cleartext);
    queue_.clear();
    queueHead_ = 0;
    SSL_set_accept_state(tls_->ssl);
    tls_->handshakeDone = counted(metrics::TlsSide::client, std::move(done));
    continueHandshake();
}

bool Endpoint::beginTls(SSL_CTX* context, TlsHandler& done) {
    SSL* ssl = SSL_new(context);
    BIO* bio = ssl ? BIO_new(endpointBio()) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        done(tlsError(), "TLS could not be set up");
        return false;
    }
    // A readiness wait armed for cleartext must not take the handshake's bytes.
    if (readArmed_) {
        std::error_code ignored;
        socket_.cancel(ignored);
        writeArmed_ = false;  // cancelled with it; the TLS output arms its own
    }
    tls_ = std::make_unique<Tls>(ssl);
    BIO_set_data(bio, tls_.get());
    SSL_set_bio(ssl, bio, bio);
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    return true;
}

void Endpoint::continueHandshake() {
    SSL* ssl = tls_->ssl;
    const int result = SSL_do_handshake(ssl);
    const int reason = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
    // What came after the server's last handshake message is the conversation's.
    tls_->leftover.assign(tls_->input);
    tls_->input = {};
    if (reason == SSL_ERROR_NONE || reason == SSL_ERROR_WANT_READ) {
        if (!flushTls()) return;
    }
    if (reason == SSL_ERROR_NONE) {
        tls_->ready = true;
        auto done = std::move(tls_->handshakeDone);
        done({}, {});
        return;
    }
    if (reason == SSL_ERROR_WANT_READ && !tls_->inputEnded) {
        armTlsRead();
        return;
    }
    const long verified = SSL_get_verify_result(ssl);
    const auto error = tls_->inputEnded && reason != SSL_ERROR_SSL
                           ? std::error_code(asio::error::eof)
                           : tlsError();
    ERR_clear_error();
    std::string why = verified != X509_V_OK ? std::string("certificate not accepted: ") +
                                                  X509_verify_cert_error_string(verified)
                                            : "handshake failed: " + error.message();
    flushTls();  // the alert that tells the server why
    failed_ = true;
    auto done = std::move(tls_->handshakeDone);
    done(error, why);
}

void Endpoint::armTlsRead() {
    if (tls_->readArmed || !connected_ || peerClosed_ || failed_) return;
    if (tls_->ready && !reading_ && !released_) return;
    tls_->readArmed = true;
    if (!tls_->leftover.empty()) {
        // Received with the handshake's last bytes: no need to wait for the socket.
        asio::post(socket_.get_executor(),
                   [self = shared_from_this()] { self->onTlsReadable({}, false); });
        return;
    }
    socket_.async_wait(asio::ip::tcp::socket::wait_read,
                       [self = shared_from_this()](const std::error_code& error) {
                           self->onTlsReadable(error, true);
                       });
}

void Endpoint::onTlsReadable(const std::error_code& error, bool fromSocket) {
    tls_->readArmed = false;
    if (error == asio::error::operation_aborted || !socket_.is_open() || failed_) return;
    if (tls_->ready && !reading_ && !released_) return;  // paused: the bytes wait in the kernel

    auto& cipher = cipherScratch();
    const std::size_t have = tls_->leftover.size();
    std::memcpy(cipher.data(), tls_->leftover.data(), have);
    tls_->leftover.clear();
    // Ciphertext is never shorter than its plaintext: a read within the limit decrypts
    // within it too.
    const std::size_t limit = tls_->ready ? readLimit_ : maxRead;
    std::error_code readError = error;
    std::size_t n = 0;
    if (fromSocket && !readError && have < limit)
        n = socket_.read_some(asio::buffer(cipher.data() + have, limit - have), readError);
    if (readError == asio::error::would_block || readError == asio::error::try_again) {
        readError = {};
        if (have == 0) {
            armTlsRead();
            return;
        }
    }
    if (released_) {
        // As in cleartext: read to the end, unwanted, so that the peer gets no reset.
        if (readError) {
            closeNow();
        } else {
            armTlsRead();
        }
        return;
    }
    if (readError == asio::error::eof) {
        tls_->inputEnded = true;
    } else if (readError) {
        fail(readError);
        return;
    }
    tls_->input = {cipher.data(), have + n};
    if (!tls_->ready) {
        continueHandshake();
        return;
    }
    decryptInput();
}

void Endpoint::decryptInput() {
    SSL* ssl = tls_->ssl;
    auto& block = scratch();
    std::size_t got = 0;
    bool ended = false;
    std::error_code failure;
    for (;;) {
        std::size_t n = 0;
        const int result = SSL_read_ex(ssl, block.data() + got, block.size() - got, &n);
        if (result == 1) {
            got += n;
            if (got == block.size()) break;
            continue;
        }
        const int reason = SSL_get_error(ssl, result);
        if (reason == SSL_ERROR_WANT_READ) break;
        // A close_notify, or the end of the connection without one: both end the stream.
        if (reason == SSL_ERROR_ZERO_RETURN || tls_->inputEnded) {
            ERR_clear_error();
            ended = true;
        } else {
            failure = tlsError();
        }
        break;
    }
    tls_->leftover.assign(tls_->input);
    tls_->input = {};
    if (!failure && !flushTls()) return;  // e.g. the answer to a key update

    if (got > 0) {
        owner_->endpointData(*this, std::string_view(block.data(), got));
        if (released_ || failed_) return;
    }
    if (failure) {
        fail(failure);
        return;
    }
    if (ended || (tls_->inputEnded && tls_->leftover.empty())) {
        peerClosed_ = true;
        owner_->endpointClosed(*this);
        return;
    }
    armTlsRead();
}

bool Endpoint::encryptTls(std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t n = 0;
        if (SSL_write_ex(tls_->ssl, bytes.data(), bytes.size(), &n) != 1) {
            failed_ = true;
            asio::post(socket_.get_executor(),
                       [self = shared_from_this(), error = tlsError()] { self->fail(error); });
            return false;
        }
        bytes.remove_prefix(n);
    }
    return true;
}

bool Endpoint::flushTls() {
    auto& tls = *tls_;
    if (tls.outputPending() > 0) {
        std::error_code error;
        const auto n = socket_.write_some(
            asio::buffer(tls.output.data() + tls.outputHead, tls.outputPending()), error);
        if (error && error != asio::error::would_block && error != asio::error::try_again) {
            failed_ = true;
            asio::post(socket_.get_executor(),
                       [self = shared_from_this(), error] { self->fail(error); });
            return false;
        }
        if (!error) {
            tls.outputHead += n;
            written_ += n;
        }
    }
    if (tls.outputPending() == 0) {
        tls.output.clear();
        tls.outputHead = 0;
    } else {
        if (tls.outputHead > tls.output.size() / 2) {
            tls.output.erase(0, tls.outputHead);
            tls.outputHead = 0;
        }
        armWrite();
    }
    return true;
}

bool Endpoint::writeTls() {
    // The queue goes into records only as fast as the socket takes them, so that what is
    // held stays near the high-water mark.
    if (tls_->outputPending() < highWater && queue_.size() > queueHead_) {
        if (!encryptTls({queue_.data() + queueHead_, queue_.size() - queueHead_})) return false;
        queue_.clear();
        queueHead_ = 0;
    }
    return flushTls();
}

}  // namespace postwick::net
