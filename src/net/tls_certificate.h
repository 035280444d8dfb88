// The certificate Postwick shows its own clients, read from its PEM files and read anew
// when either file changes, so that a renewal in place takes effect without a restart.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct ssl_ctx_st;
using SSL_CTX = ssl_ctx_st;

namespace postwick::net {

class TlsCertificate {
  public:
    using Problem = std::function<void(std::string_view)>;

    // The key may be in the certificate's file (keyFile empty); the chain may follow the
    // certificate. Nullptr, with the reason in `why`, when the files do not make a pair.
    static std::unique_ptr<TlsCertificate> load(std::filesystem::path certFile,
                                                std::filesystem::path keyFile, Problem problem,
                                                std::string& why);
    ~TlsCertificate();

    TlsCertificate(const TlsCertificate&) = delete;
    TlsCertificate& operator=(const TlsCertificate&) = delete;

    // The context for the next handshake, from any thread; hold it until the handshake
    // has begun (OpenSSL then counts its own reference). Files that changed but do not
    // make a pair (one written, the other not yet) leave the last good context in use.
    std::shared_ptr<SSL_CTX> current();

  private:
    struct Stamp {
        struct stat cert {};
        struct stat key {};
        bool operator==(const Stamp& other) const;
    };
    struct Free {
        void operator()(SSL_CTX* context) const;
    };
    using Context = std::unique_ptr<SSL_CTX, Free>;

    TlsCertificate(std::filesystem::path certFile, std::filesystem::path keyFile, Problem problem);
    std::optional<Stamp> stamp() const;
    Context make(std::string& why) const;

    std::filesystem::path certFile_;
    std::filesystem::path keyFile_;
    Problem problem_;
    std::mutex mutex_;  // for what follows, looked at once a handshake
    std::shared_ptr<SSL_CTX> context_;
    std::optional<Stamp> loaded_;   // the files as they were when context_ was made
    std::optional<Stamp> refused_;  // the files as they were when they last failed to load
};

}  // namespace postwick::net
