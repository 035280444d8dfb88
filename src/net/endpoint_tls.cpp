// The TLS side of an endpoint: the handshake as a client, reads of records, writes of
// the queue through OpenSSL.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/write.hpp>
#include <cstring>

#include "endpoint.h"
#include "endpoint_tls.h"

namespace postwick::net {

void Endpoint::startTls(asio::ssl::context& context, const std::string& host, TlsHandler done) {
    if (!connected_ || failed_ || released_ || tls_ || queued() > 0) {
        done(asio::error::invalid_argument, "the connection cannot be turned into TLS now");
        return;
    }
    // A readiness wait armed for cleartext must not take the handshake's bytes.
    if (readArmed_) {
        std::error_code ignored;
        socket_.cancel(ignored);
    }
    tls_ = std::make_unique<Tls>(socket_, context);
    SSL* ssl = tls_->stream.native_handle();
    std::error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    if (notAnAddress) {
        // A name: sent for the server to pick its certificate, and checked against it.
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    }
    tls_->stream.set_verify_mode(asio::ssl::verify_peer);
    tls_->stream.async_handshake(
        asio::ssl::stream_base::client,
        [this, self = shared_from_this(), done = std::move(done)](const std::error_code& error) {
            if (released_) return;
            if (!error) {
                tls_->ready = true;
                done({}, {});
                return;
            }
            const long verified = SSL_get_verify_result(tls_->stream.native_handle());
            std::string why = verified != X509_V_OK ? std::string("certificate not accepted: ") +
                                                          X509_verify_cert_error_string(verified)
                                                    : "handshake failed: " + error.message();
            failed_ = true;
            done(error, why);
        });
}

void Endpoint::armTlsRead() {
    if (!tls_->ready || tls_->readArmed || peerClosed_ || failed_ || released_) return;
    tls_->readArmed = true;
    tls_->stream.async_read_some(
        asio::buffer(tls_->buffer),
        [self = shared_from_this()](const std::error_code& error, std::size_t n) {
            auto& tls = *self->tls_;
            tls.readArmed = false;
            if (error == asio::error::operation_aborted || self->released_) return;
            if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
                self->peerClosed_ = true;
                self->owner_->endpointClosed(*self);
                return;
            }
            if (error) {
                self->fail(error);
                return;
            }
            // Already read: delivered even if reading was paused meanwhile.
            std::error_code after;
            const auto block = self->readMoreTls(n, after);
            self->owner_->endpointData(*self, block);
            if (self->released_) return;
            if (after == asio::error::eof || after == asio::ssl::error::stream_truncated) {
                self->peerClosed_ = true;
                self->owner_->endpointClosed(*self);
                return;
            }
            if (after) {
                self->fail(after);
                return;
            }
            if (self->reading_) self->armTlsRead();
        });
}

std::string_view Endpoint::readMoreTls(std::size_t first, std::error_code& error) {
    // A read gives one record (16 KiB) at most; the records already here are taken at
    // once, so that a bulk transfer does not pay an event-loop turn and a send for each.
    // Not while a write is under way: reading may make TLS write too, and the two would
    // share the stream's output.
    if (tls_->writing || !reading_ || readLimit_ <= tls_->buffer.size())
        return {tls_->buffer.data(), first};
    auto& block = scratch();
    std::memcpy(block.data(), tls_->buffer.data(), first);
    std::size_t total = first;
    while (total + tls_->buffer.size() <= readLimit_) {
        std::error_code readError;
        const auto n = tls_->stream.read_some(
            asio::buffer(block.data() + total, readLimit_ - total), readError);
        total += n;
        if (readError) {
            if (readError != asio::error::would_block && readError != asio::error::try_again)
                error = readError;
            break;
        }
        if (n == 0) break;
    }
    return {block.data(), total};
}

void Endpoint::writeTls() {
    if (!tls_->ready || tls_->writing || queued() == 0) return;
    tls_->inflight.swap(queue_);
    queue_.clear();
    tls_->writing = true;
    asio::async_write(tls_->stream, asio::buffer(tls_->inflight),
                      [self = shared_from_this()](const std::error_code& error, std::size_t) {
                          auto& tls = *self->tls_;
                          tls.writing = false;
                          tls.inflight.clear();
                          if (error == asio::error::operation_aborted) return;
                          if (error) {
                              self->fail(error);
                              return;
                          }
                          if (self->released_) {
                              if (self->queued() == 0) {
                                  self->finishRelease();
                              } else {
                                  self->writeTls();
                              }
                              return;
                          }
                          self->writeTls();
                          if (self->wasAboveHighWater_ && self->queued() <= lowWater) {
                              self->wasAboveHighWater_ = false;
                              self->owner_->endpointDrained(*self);
                          }
                      });
}

}  // namespace postwick::net
