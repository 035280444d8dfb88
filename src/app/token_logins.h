// The held logins of the OAuth2 accounts in oauth.txt: the local password checked and a
// current access token got by the token client, neither on an event loop. A wrong
// password is answered only after a delay, on a thread of its own, so that guessing is
// slow and no loop waits. What each account lacks is kept for the live status until it
// gets a token again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oauth/oauth_accounts.h"
#include "oauth/provider.h"
#include "oauth/token_client.h"
#include "route/held_logins.h"

namespace postwick::app {

// Runs jobs one at a time on a thread of its own, each once its time has come.
class JobThread {
  public:
    using Clock = std::chrono::steady_clock;
    JobThread();
    // Drops what has not run yet and joins: at the end nobody waits for those answers.
    ~JobThread();
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    void post(std::function<void()> job, Clock::time_point due = Clock::now());

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

class TokenLogins final : public route::HeldLogins {
  public:
    // How long a wrong local password waits for its answer.
    static constexpr std::chrono::milliseconds wrongPasswordDelay{1500};

    // `problem` hears, once each time it changes, what an account's failure is: for
    // standard error. From the token client's thread.
    TokenLogins(oauth::OAuthAccounts accounts, std::filesystem::path tokenDirectory,
                std::chrono::milliseconds requestTimeout,
                std::function<void(std::string_view)> problem);

    bool holds(std::string_view account) const override;
    void accessToken(const std::string& account, std::string localPassword,
                     std::function<void(route::HeldToken)> done) override;
    void checkPassword(const std::string& account, std::string localPassword,
                       std::function<void(route::HeldToken)> done) override;
    bool servesDevice(std::string_view account, std::string_view clientAddress) const override;
    void deviceToken(const std::string& account,
                     std::function<void(route::HeldToken)> done) override;

    // The key of the devices' stores; without one their tokens are refused, naming the account.
    void setMachineKey(oauth::MachineKey key) { tokens_.setMachineKey(key); }
    // Whether any account serves devices, and so needs the machine key.
    bool servesDevices() const;

    // What stands in the way of each account whose last attempt got no token (consent to
    // give again, a provider not reached), as a user reads it, until one gets a token;
    // any thread.
    std::vector<std::string> standingProblems() const;

  private:
    // The account's token endpoint: its provider's, an issuer's metadata read once.
    void withProvider(const oauth::OAuthAccount& account,
                      std::function<void(const oauth::Provider*, std::string)> then);
    // The token client's answer for the held login: a wrong password's only after the delay.
    oauth::TokenClient::Callback answerWith(std::string account,
                                            std::function<void(route::HeldToken)> done);
    void answered(const std::string& account, const oauth::AccessToken& token);

    const oauth::OAuthAccounts accounts_;
    const std::filesystem::path tokenDirectory_;
    const std::chrono::milliseconds timeout_;
    const std::function<void(std::string_view)> problem_;

    mutable std::mutex mutex_;
    std::map<std::string, oauth::Provider> providers_;  // by provider and issuer
    std::map<std::string, std::string> lastProblem_;    // by account, until a token comes

    // Declared last, and in this order: each goes before what its jobs use.
    JobThread delays_;  // the answers to wrong passwords
    oauth::TokenClient tokens_;
    JobThread metadata_;  // an issuer's metadata, which may take up to the timeout
};

}  // namespace postwick::app
