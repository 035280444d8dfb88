// The certificate Postwick shows its own clients, read from its PEM files and read anew
// when either file changes, so that a renewal in place takes effect without a restart.
//
// The files are read on a thread of this object's own, never on an event loop: a FIFO or
// a device in a file's place is found out without waiting (as for the accounts file), and
// a read that takes long holds up no handshake. Handshakes take the context as it stands.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "accounts/file_stamp.h"

struct ssl_ctx_st;
using SSL_CTX = ssl_ctx_st;

namespace postwick::net {

class TlsCertificate {
  public:
    // Hears, from the reading thread, of each renewal and of each change of the files
    // that could not be used (with why).
    using Problem = std::function<void(std::string_view)>;

    // The key may be in the certificate's file (keyFile empty); the chain may follow the
    // certificate. Nullptr, with the reason in `why`, when the files do not make a pair.
    // Read on the caller's thread, at start-up.
    static std::unique_ptr<TlsCertificate> load(std::filesystem::path certFile,
                                                std::filesystem::path keyFile, Problem problem,
                                                std::string& why);
    // Waits for a read under way, which never waits for a writer.
    ~TlsCertificate();

    TlsCertificate(const TlsCertificate&) = delete;
    TlsCertificate& operator=(const TlsCertificate&) = delete;

    // The context for the next handshake, from any thread, at once; hold it until the
    // handshake has begun (OpenSSL then counts its own reference). Also asks the reading
    // thread to look at the files: changed ones that make a pair count from a later
    // handshake; those that do not (one written, the other not yet; a FIFO) leave the last
    // good context in use.
    std::shared_ptr<SSL_CTX> current();

  private:
    struct Stamps {
        accounts::FileStamp cert;
        accounts::FileStamp key;
        bool operator==(const Stamps& other) const = default;
    };

    TlsCertificate(std::filesystem::path certFile, std::filesystem::path keyFile, Problem problem);
    // Both files, opened without waiting; `stamps` says what was read. Null and `why`
    // when they do not make a pair.
    std::shared_ptr<SSL_CTX> read(Stamps& stamps, std::string& why) const;
    // The reading thread: a look at the files whenever a handshake asks for one.
    void watch();
    void lookAtTheFiles();

    std::filesystem::path certFile_;
    std::filesystem::path keyFile_;
    Problem problem_;
    std::atomic<std::shared_ptr<SSL_CTX>> context_;
    // The reading thread's own.
    std::optional<Stamps> loaded_;   // the files as they were when context_ was made
    std::optional<Stamps> refused_;  // the files as they were when they last failed to load
    // Set by handshakes, taken by the reading thread; the lock is never held for a read.
    std::atomic<bool> lookAsked_{false};
    std::mutex mutex_;  // for stopping_ and the wait
    std::condition_variable asked_;
    bool stopping_ = false;
    std::thread reader_;
};

}  // namespace postwick::net
