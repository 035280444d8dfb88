// A provider's HTTPS endpoint is trusted as the system trusts it: with its authority in
// Windows' ROOT store it is reached, without it the request is refused.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "oauth/http_request.h"
#include "root_store.h"

namespace postwick::oauth {
namespace {

using namespace std::chrono_literals;

struct Certificate {
    std::string pem;
    std::string keyPem;
    std::string der;
};

std::string pem(const std::function<int(BIO*)>& write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

// Its own authority, for 127.0.0.1.
Certificate selfSignedForLoopback() {
    static long serial = 1;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, subject);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
    for (const auto& [id, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                    std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, id, value);
        X509_add_ext(x, extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(x, key, EVP_sha256());
    Certificate made{pem([&](BIO* bio) { return PEM_write_bio_X509(bio, x); }),
                     pem([&](BIO* bio) {
                         return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr,
                                                         nullptr);
                     }),
                     {}};
    unsigned char* der = nullptr;
    const int length = i2d_X509(x, &der);
    made.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return made;
}

// Answers every request on its port with 200 "ok" over TLS, until it goes.
class HttpsServer {
  public:
    explicit HttpsServer(const Certificate& certificate) {
        tls_.use_certificate(asio::buffer(certificate.pem), asio::ssl::context::pem);
        tls_.use_private_key(asio::buffer(certificate.keyPem), asio::ssl::context::pem);
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpsServer() {
        stopping_ = true;
        std::error_code ignored;
        asio::ip::tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    std::string url() const {
        return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
    }

  private:
    void serve() {
        while (!stopping_) {
            asio::ssl::stream<asio::ip::tcp::socket> stream(io_, tls_);
            std::error_code error;
            acceptor_.accept(stream.next_layer(), error);
            if (error || stopping_) return;
            stream.handshake(asio::ssl::stream_base::server, error);
            if (error) continue;  // a client that refused the certificate
            std::string request;
            asio::read_until(stream, asio::dynamic_buffer(request), "\r\n\r\n", error);
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            asio::write(stream, asio::buffer(answer), error);
            stream.shutdown(error);
        }
    }

    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor_{io_};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

TEST(HttpTrust, AProviderIsTrustedAsTheSystemTrustsIt) {
    for (const bool inRootStore : {true, false}) {
        SCOPED_TRACE(inRootStore ? "its authority in the ROOT store" : "an authority of its own");
        const auto certificate = selfSignedForLoopback();
        std::optional<RootStoreEntry> trusted;
        if (inRootStore) trusted.emplace(certificate.der);
        HttpsServer server(certificate);
        const auto answer = getUrl(server.url(), 10s);
        EXPECT_EQ(answer.reached, inRootStore) << answer.failure;
        if (inRootStore) {
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, "ok");
        } else {
            EXPECT_NE(answer.failure.find("certificate"), std::string::npos) << answer.failure;
        }
    }
}

}  // namespace
}  // namespace postwick::oauth
