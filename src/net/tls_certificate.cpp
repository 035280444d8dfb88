#include "tls_certificate.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

bool TlsCertificate::Stamp::operator==(const Stamp& other) const {
    return sameFile(cert, other.cert) && sameFile(key, other.key);
}

void TlsCertificate::Free::operator()(SSL_CTX* context) const {
    SSL_CTX_free(context);
}

TlsCertificate::TlsCertificate(std::filesystem::path certFile, std::filesystem::path keyFile,
                               Problem problem)
    : certFile_(std::move(certFile)),
      keyFile_(keyFile.empty() ? certFile_ : std::move(keyFile)),
      problem_(std::move(problem)) {}

TlsCertificate::~TlsCertificate() = default;

std::unique_ptr<TlsCertificate> TlsCertificate::load(std::filesystem::path certFile,
                                                     std::filesystem::path keyFile, Problem problem,
                                                     std::string& why) {
    std::unique_ptr<TlsCertificate> certificate(
        new TlsCertificate(std::move(certFile), std::move(keyFile), std::move(problem)));
    certificate->loaded_ = certificate->stamp();
    certificate->context_ = certificate->make(why);
    if (!certificate->context_) return nullptr;
    return certificate;
}

std::optional<TlsCertificate::Stamp> TlsCertificate::stamp() const {
    Stamp now;
    if (::stat(certFile_.c_str(), &now.cert) != 0 || ::stat(keyFile_.c_str(), &now.key) != 0)
        return std::nullopt;
    return now;
}

TlsCertificate::Context TlsCertificate::make(std::string& why) const {
    Context context(SSL_CTX_new(TLS_server_method()));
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
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile_.c_str()) != 1) {
        why = certificateFileProblem(certFile_);
        return nullptr;
    }
    const bool keyRead = SSL_CTX_use_PrivateKey_file(ctx, keyFile_.c_str(), SSL_FILETYPE_PEM) == 1;
    const unsigned long keyError = keyRead ? 0 : ERR_peek_last_error();
    if (!keyRead && !(ERR_GET_LIB(keyError) == ERR_LIB_X509 &&
                      ERR_GET_REASON(keyError) == X509_R_KEY_VALUES_MISMATCH)) {
        why = keyFileProblem(keyFile_, keyFile_ == certFile_);
        return nullptr;
    }
    if (!keyRead || SSL_CTX_check_private_key(ctx) != 1) {
        why = keyMismatchProblem(keyFile_, certFile_, keyFile_ == certFile_);
        return nullptr;
    }
    return context;
}

std::shared_ptr<SSL_CTX> TlsCertificate::current() {
    const std::lock_guard lock(mutex_);
    const auto now = stamp();
    if (now && now != loaded_ && now != refused_) {
        std::string why;
        if (auto renewed = make(why)) {
            context_ = std::move(renewed);
            loaded_ = now;
            refused_.reset();
            if (problem_) problem_("TLS certificate " + certFile_.string() + " read anew");
        } else {
            refused_ = now;
            if (problem_)
                problem_("TLS certificate not renewed, the last one stays in use: " + why);
        }
    }
    return context_;
}

}  // namespace postwick::net
