// Access tokens for the accounts whose refresh tokens Postwick holds. Every request to a
// provider runs on the client's own worker thread, never on the caller's, and is bounded
// by the timeout; the answer comes to a callback, on that worker.
//
// One worker takes the requests in turn, so an account has one refresh at a time however
// many callers ask at once: those that queue behind it get the token it brought. A token
// is refreshed when it has expired or will within a minute; a refresh token that the
// provider rotates is in the store before the new access token is handed out.
//
// An account that serves devices has no local password: its store opens with the
// machine key, given once at start-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "machine_key.h"
#include "provider.h"
#include "token_answer.h"
#include "token_store.h"

namespace postwick::oauth {

struct TokenAccount {
    std::string account;
    std::string tokenEndpoint;
    std::string clientId;
    std::string clientSecret;  // empty: a public client
    std::filesystem::path storeFile;
};

struct AccessToken {
    TokenOutcome outcome = TokenOutcome::refused;
    std::string message;  // for a user, naming the account and what to do
    std::string token;
    std::chrono::system_clock::time_point expires;
};

// A token counts as expired this long before it is.
inline constexpr std::chrono::minutes refreshMargin{1};

class TokenClient {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using Callback = std::function<void(AccessToken)>;

    explicit TokenClient(
        std::chrono::milliseconds requestTimeout,
        Clock now = [] { return std::chrono::system_clock::now(); });
    // Answers what is still queued with a failure, then joins the worker.
    ~TokenClient();
    TokenClient(const TokenClient&) = delete;
    TokenClient& operator=(const TokenClient&) = delete;

    // From any thread. The local password opens the account's store; a wrong one gets
    // wrongPassword and nothing goes to the provider.
    void accessToken(TokenAccount account, std::string localPassword, Callback done);

    // From any thread: the same for an account that serves devices, whose store opens
    // with the machine key. Without one (none set) it is refused, naming the account.
    void deviceAccessToken(TokenAccount account, Callback done);

    // The key for the devices' stores; from any thread, before or between requests.
    void setMachineKey(MachineKey key);

  private:
    struct Job {
        TokenAccount account;
        std::string password;
        bool device = false;
        Callback done;
    };
    // What is known of an account once its store has been opened; memory only.
    struct Held {
        bool device = false;      // opened by the machine key
        std::string passwordTag;  // a keyed hash of the password that opened the store
        std::string passwordHash;
        MachineKey machine;  // the one that opened a device's store
        StoreKey key;
        std::string refreshToken;
        std::string accessToken;
        std::chrono::system_clock::time_point expires{};
        accounts::FileStamp stamp;  // of the store as read or last written here
    };

    void run();
    void enqueue(Job job);
    AccessToken serve(const Job& job);
    std::optional<AccessToken> open(const Job& job);
    AccessToken refresh(const Job& job, Held& held);
    std::string tagOf(const std::string& password) const;

    std::chrono::milliseconds timeout_;
    Clock now_;
    std::string tagKey_;
    std::map<std::string, Held> held_;  // worker only
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::optional<MachineKey> machineKey_;  // under mutex_
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace postwick::oauth
