#include "tls_certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <system_error>

#include "accounts/file_lines.h"
#include "tls_file_problem.h"

namespace postwick::net {
namespace {

// The same for every context, so that a ticket or a cached session stays good for
// clients of any listener.
constexpr unsigned char sessionContext[] = "postwick";

std::string openSslReason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// An encrypted key is refused rather than asked for on a terminal nobody watches.
int noPassphrase(char*, int, int, void*) {
    return -1;
}

struct FreeBio {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, FreeBio>;

Bio memory(const std::string& text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The certificate, then the chain behind it, as SSL_CTX_use_certificate_chain_file reads
// them.
bool useChain(SSL_CTX* ctx, const std::string& pem) {
    const auto bio = memory(pem);
    X509* leaf = bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
    if (!leaf) return false;
    const bool used = SSL_CTX_use_certificate(ctx, leaf) == 1;
    X509_free(leaf);
    if (!used || SSL_CTX_clear_chain_certs(ctx) != 1) return false;
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
        if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
            X509_free(next);
            return false;
        }
    }
    // The end of the text, once nothing but blanks follows.
    const unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return true;
    }
    return last == 0;
}

}  // namespace

TlsCertificate::TlsCertificate(std::filesystem::path certFile, std::filesystem::path keyFile,
                               Problem problem)
    : certFile_(std::move(certFile)),
      keyFile_(keyFile.empty() ? certFile_ : std::move(keyFile)),
      problem_(std::move(problem)) {}

TlsCertificate::~TlsCertificate() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    asked_.notify_one();
    if (reader_.joinable()) reader_.join();
}

std::unique_ptr<TlsCertificate> TlsCertificate::load(std::filesystem::path certFile,
                                                     std::filesystem::path keyFile, Problem problem,
                                                     std::string& why) {
    std::unique_ptr<TlsCertificate> certificate(
        new TlsCertificate(std::move(certFile), std::move(keyFile), std::move(problem)));
    Stamps stamps;
    auto context = certificate->read(stamps, why);
    if (!context) return nullptr;
    certificate->context_.store(std::move(context));
    certificate->loaded_ = stamps;
    try {
        certificate->reader_ = std::thread([raw = certificate.get()] { raw->watch(); });
    } catch (const std::system_error&) {
        if (certificate->problem_)
            certificate->problem_("TLS certificate " + certificate->certFile_.string() +
                                  ": no thread to be had for reading it anew; it stays as read");
    }
    return certificate;
}

std::shared_ptr<SSL_CTX> TlsCertificate::current() {
    if (!lookAsked_.exchange(true)) {
        // Taken and let go, so that the reading thread cannot miss the call.
        { const std::lock_guard lock(mutex_); }
        asked_.notify_one();
    }
    return context_.load();
}

void TlsCertificate::watch() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            asked_.wait(lock, [this] { return stopping_ || lookAsked_.load(); });
            if (stopping_) return;
        }
        lookAsked_ = false;
        lookAtTheFiles();
    }
}

void TlsCertificate::lookAtTheFiles() {
    const Stamps now{accounts::stampOf(certFile_), accounts::stampOf(keyFile_)};
    if (now == loaded_ || now == refused_) return;
    Stamps seen;
    std::string why;
    if (auto renewed = read(seen, why)) {
        context_.store(std::move(renewed));
        loaded_ = seen;
        refused_.reset();
        if (problem_) problem_("TLS certificate " + certFile_.string() + " read anew");
    } else if (seen != refused_) {
        refused_ = seen;
        if (problem_) problem_("TLS certificate not renewed, the last one stays in use: " + why);
    }
}

std::shared_ptr<SSL_CTX> TlsCertificate::read(Stamps& stamps, std::string& why) const {
    const auto certText = accounts::readFileText(certFile_);
    const auto keyText = keyFile_ == certFile_ ? certText : accounts::readFileText(keyFile_);
    stamps = {certText.stamp, keyText.stamp};
    if (why = unreadFileProblem("--tls-cert", certFile_, certText, "certificate"); !why.empty())
        return nullptr;
    if (why = unreadFileProblem(keyFile_ == certFile_ ? "--tls-cert" : "--tls-key", keyFile_,
                                keyText, "key");
        !why.empty())
        return nullptr;

    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context) {
        why = "TLS could not be set up: " + openSslReason();
        return nullptr;
    }
    SSL_CTX* ctx = context.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // As towards servers: a renegotiation could make a write wait for a read.
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    if (!useChain(ctx, certText.text)) {
        why = certificateFileProblem(certFile_, certText.text);
        return nullptr;
    }
    const auto keyBio = memory(keyText.text);
    EVP_PKEY* key =
        keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr) : nullptr;
    if (!key) {
        why = keyFileProblem(keyFile_, keyText.text, keyFile_ == certFile_);
        return nullptr;
    }
    const bool keyUsed = SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    const unsigned long keyError = keyUsed ? 0 : ERR_peek_last_error();
    if (!keyUsed && !(ERR_GET_LIB(keyError) == ERR_LIB_X509 &&
                      ERR_GET_REASON(keyError) == X509_R_KEY_VALUES_MISMATCH)) {
        why = keyFileProblem(keyFile_, keyText.text, keyFile_ == certFile_);
        return nullptr;
    }
    if (!keyUsed || SSL_CTX_check_private_key(ctx) != 1) {
        why = keyMismatchProblem(keyFile_, certFile_, keyFile_ == certFile_);
        return nullptr;
    }
    return context;
}

}  // namespace postwick::net
