// The certificate shown to clients, over real loopback sockets: what a handshake gets
// while its files are renewed, or swapped for something that cannot be read without
// waiting, and what the other clients get meanwhile.
#include "net/tls_certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "net/event_threads.h"
#include "net/service.h"
#include "support/greeter.h"
#include "support/loopback.h"

namespace postwick::net {
namespace {

using namespace std::chrono_literals;
using testing::CoreThread;
using testing::Greeter;
using testing::Peer;

struct PemPair {
    std::string cert;
    std::string key;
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

// A self-signed certificate whose common name tells a client which one it was shown.
PemPair selfSigned(const std::string& name) {
    static long serial = 1;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, subject);
    X509_sign(x, key, EVP_sha256());
    PemPair pair{pem([&](BIO* bio) { return PEM_write_bio_X509(bio, x); }), pem([&](BIO* bio) {
                     return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr,
                                                     nullptr);
                 })};
    X509_free(x);
    EVP_PKEY_free(key);
    return pair;
}

// The common name of the certificate a TLS client is shown on `port`; empty when the
// handshake fails or takes longer than `bound`.
std::string certificateSeen(std::uint16_t port, std::chrono::milliseconds bound = 1s) {
    auto peer = Peer::connectTo(port);
    timeval limit{static_cast<time_t>(bound.count() / 1000),
                  static_cast<suseconds_t>(bound.count() % 1000 * 1000)};
    ::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(peer.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, peer.fd());
    std::string name;
    if (SSL_connect(ssl) == 1) {
        if (X509* seen = SSL_get1_peer_certificate(ssl)) {
            char text[256] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(seen), NID_commonName, text,
                                      sizeof text);
            name = text;
            X509_free(seen);
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    return name;
}

enum class Swapped { certificate, key };

struct Case {
    std::size_t loops;
    Swapped swapped;
};

// Writes whatever it is given to any reader that opens the FIFO and then waits: a read
// that blocks in open() or read() is let go, so that the test can end.
class FifoFeeder {
  public:
    FifoFeeder(std::filesystem::path fifo, std::string content)
        : fifo_(std::move(fifo)), content_(std::move(content)) {}
    ~FifoFeeder() { stop(); }

    void start() {
        // A reader that looked and left makes the write fail with EPIPE, not end the test.
        std::signal(SIGPIPE, SIG_IGN);
        thread_ = std::thread([this] {
            while (!stop_) {
                const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    // A reader that opens without waiting and leaves at once is gone by now;
                    // only one that waits for the content is still there to take it.
                    std::this_thread::sleep_for(50ms);
                    if (::write(fd, content_.data(), content_.size()) > 0) ++fed_;
                    ::close(fd);
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int fed() const { return fed_; }

  private:
    std::filesystem::path fifo_;
    std::string content_;
    std::atomic<bool> stop_{false};
    std::atomic<int> fed_{0};
    std::thread thread_;
};

class TlsCertificateTest : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ = std::filesystem::temp_directory_path() /
               ("postwick-cert-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        cert_ = dir_ / "cert.pem";
        key_ = dir_ / "key.pem";
    }

    void TearDown() override {
        // The loops go once the core has heard that its pending accepts, which hold
        // sockets of theirs, are abandoned.
        core_.run([&] {
            if (threads_) threads_->stop();
            service_.reset();
        });
        core_.run([&] { threads_.reset(); });
        if (feeder_) feeder_->stop();
        certificate_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Put in place as a renewal would: written beside, then renamed over.
    void install(const PemPair& pair) {
        replaceWith(cert_, pair.cert);
        replaceWith(key_, pair.key);
    }
    void replaceWith(const std::filesystem::path& file, const std::string& text) {
        const auto beside = dir_ / (file.filename().string() + ".new");
        std::ofstream(beside, std::ios::binary) << text;
        std::filesystem::rename(beside, file);
    }

    void open() {
        std::string why;
        certificate_ = TlsCertificate::load(
            cert_, key_,
            [this](std::string_view text) {
                const std::lock_guard lock(mutex_);
                problems_.emplace_back(text);
            },
            why);
        ASSERT_TRUE(certificate_) << why;
        pairSettings_.hostName = "gateway.test";
        pairSettings_.clientTls = certificate_.get();
        ServiceSettings settings;
        settings.name = "TEST";
        settings.makeConversation = [](PairActions& pair) {
            return std::make_unique<Greeter>(pair);
        };
        core_.run([&] {
            threads_ = std::make_unique<EventThreads>(core_.io, GetParam().loops);
            pairSettings_.threads = threads_.get();
            service_ = std::make_unique<Service>(core_.io, settings, pairSettings_, access_);
            EXPECT_TRUE(service_->listen({}, 0).empty());
            auto& tls = service_->addListener(ClientTls::fromFirstByte);
            EXPECT_TRUE(tls.listen({}, 0).empty());
            plainPort_ = service_->port();
            tlsPort_ = tls.port();
        });
    }

    bool eventuallySeen(const std::string& name) {
        for (int i = 0; i < 100; ++i) {
            if (certificateSeen(tlsPort_) == name) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::vector<std::string> problemsSaying(const std::string& words) {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& problem : problems_)
            if (problem.find(words) != std::string::npos) found.push_back(problem);
        return found;
    }

    std::filesystem::path dir_, cert_, key_;
    CoreThread core_;
    PairSettings pairSettings_;
    AccessPolicy access_ = AccessPolicy::privateNetworks();
    std::unique_ptr<TlsCertificate> certificate_;
    std::unique_ptr<EventThreads> threads_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<FifoFeeder> feeder_;
    std::uint16_t plainPort_ = 0, tlsPort_ = 0;
    std::mutex mutex_;
    std::vector<std::string> problems_;
};

// A FIFO in place of the certificate or the key would wait for a writer for ever: the
// handshakes go on with the last good pair, every client is still greeted at once, the
// reason is said once, and the next good pair counts again.
TEST_P(TlsCertificateTest, aFifoInPlaceOfAFileLeavesTheLastGoodPairInUse) {
    const auto first = selfSigned("first"), second = selfSigned("second"),
               third = selfSigned("third");
    install(first);
    open();
    EXPECT_EQ(certificateSeen(tlsPort_), "first");
    install(second);
    ASSERT_TRUE(eventuallySeen("second"));

    const auto& swapped = GetParam().swapped == Swapped::certificate ? cert_ : key_;
    const auto fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_hard_link(fifo, dir_ / "fifo-link");
    std::filesystem::rename(dir_ / "fifo-link", swapped);

    // The handshake that finds the FIFO, and the plain clients after it, on every loop.
    EXPECT_EQ(certificateSeen(tlsPort_), "second");
    for (std::size_t i = 0; i < 2 * GetParam().loops + 2; ++i) {
        auto plain = Peer::connectTo(plainPort_);
        EXPECT_EQ(plain.read(7, 500ms), "HELLO\r\n") << "plain client " << i;
    }
    // Whatever waits in open() or read() for the FIFO is let go from here on.
    feeder_ = std::make_unique<FifoFeeder>(
        fifo, GetParam().swapped == Swapped::certificate ? second.cert : second.key);
    feeder_->start();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(certificateSeen(tlsPort_), "second");
    EXPECT_EQ(feeder_->fed(), 0) << "a read waited for the FIFO";
    const auto said = problemsSaying("not a regular file");
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(problems_);
    EXPECT_NE(said[0].find(swapped.string()), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("the last one stays in use"), std::string::npos) << said[0];

    install(third);
    EXPECT_TRUE(eventuallySeen("third"));
}

INSTANTIATE_TEST_SUITE_P(
    LoopsAndFiles, TlsCertificateTest,
    ::testing::Values(Case{1, Swapped::certificate}, Case{4, Swapped::certificate},
                      Case{1, Swapped::key}, Case{4, Swapped::key}),
    [](const ::testing::TestParamInfo<Case>& info) {
        return std::string(info.param.swapped == Swapped::certificate ? "certificate" : "key") +
               "On" + std::to_string(info.param.loops) + "Loops";
    });

}  // namespace
}  // namespace postwick::net
