#include "token_logins.h"

#include <exception>
#include <utility>

#include "oauth/consent.h"
#include "oauth/token_store.h"

namespace postwick::app {

JobThread::JobThread() : thread_([this] { run(); }) {}

JobThread::~JobThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void JobThread::post(std::function<void()> job, Clock::time_point due) {
    {
        std::lock_guard lock(mutex_);
        jobs_.emplace(due, std::move(job));
    }
    wake_.notify_all();
}

void JobThread::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (jobs_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto due = jobs_.begin()->first;
        if (Clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        auto job = std::move(jobs_.begin()->second);
        jobs_.erase(jobs_.begin());
        lock.unlock();
        job();
        lock.lock();
    }
}

TokenLogins::TokenLogins(oauth::OAuthAccounts accounts, std::filesystem::path tokenDirectory,
                         std::chrono::milliseconds requestTimeout,
                         std::function<void(std::string_view)> problem)
    : accounts_(std::move(accounts)),
      tokenDirectory_(std::move(tokenDirectory)),
      timeout_(requestTimeout),
      problem_(std::move(problem)),
      tokens_(requestTimeout) {}

bool TokenLogins::holds(std::string_view account) const {
    return accounts_.find(account) != nullptr;
}

namespace {

// Accounts of one provider share its endpoints: its metadata is read once for all.
std::string providerKey(const oauth::OAuthAccount& account) {
    return account.provider + " " + account.issuer;
}

}  // namespace

void TokenLogins::withProvider(const oauth::OAuthAccount& account,
                               std::function<void(const oauth::Provider*, std::string)> then) {
    const oauth::Provider* known = nullptr;
    {
        std::lock_guard lock(mutex_);
        const auto found = providers_.find(providerKey(account));
        if (found != providers_.end()) known = &found->second;
    }
    if (known) {
        then(known, {});
        return;
    }
    // A ready entry at once; an issuer's metadata over HTTP, off the loops, then kept.
    metadata_.post([this, &account, then = std::move(then)] {
        const auto key = providerKey(account);
        const oauth::Provider* kept = nullptr;
        std::string why;
        {
            std::lock_guard lock(mutex_);
            const auto found = providers_.find(key);
            if (found != providers_.end()) kept = &found->second;
        }
        if (!kept) {
            try {
                auto provider = oauth::resolveProvider(account, timeout_);
                std::lock_guard lock(mutex_);
                // Once kept, an entry never changes: callers read it without the lock.
                kept = &providers_.try_emplace(key, std::move(provider)).first->second;
            } catch (const std::exception& error) {
                why = account.account + ": " + error.what();
            }
        }
        then(kept, why);
    });
}

void TokenLogins::accessToken(const std::string& account, std::string localPassword,
                              std::function<void(route::HeldToken)> done) {
    const auto* entry = accounts_.find(account);
    if (!entry) {
        done({route::HeldToken::Outcome::unavailable, {}, account + " is not in oauth.txt"});
        return;
    }
    withProvider(*entry, [this, entry, password = std::move(localPassword), done = std::move(done)](
                             const oauth::Provider* provider, std::string why) mutable {
        if (!provider) {
            answered(entry->account, {oauth::TokenOutcome::unreachable, why, {}, {}});
            done({route::HeldToken::Outcome::unavailable, {}, why});
            return;
        }
        oauth::TokenAccount tokenAccount{entry->account, provider->tokenEndpoint, entry->clientId,
                                         entry->clientSecret,
                                         oauth::tokenFileOf(tokenDirectory_, entry->account)};
        tokens_.accessToken(std::move(tokenAccount), std::move(password),
                            answerWith(entry->account, std::move(done)));
    });
}

void TokenLogins::checkPassword(const std::string& account, std::string localPassword,
                                std::function<void(route::HeldToken)> done) {
    const auto* entry = accounts_.find(account);
    if (!entry) {
        done({route::HeldToken::Outcome::unavailable, {}, account + " is not in oauth.txt"});
        return;
    }
    tokens_.checkPassword({entry->account,
                           {},
                           entry->clientId,
                           entry->clientSecret,
                           oauth::tokenFileOf(tokenDirectory_, entry->account)},
                          std::move(localPassword), answerWith(entry->account, std::move(done)));
}

bool TokenLogins::servesDevice(std::string_view account, std::string_view clientAddress) const {
    const auto* entry = accounts_.find(account);
    return entry && entry->allowsDevice(clientAddress);
}

bool TokenLogins::servesDevices() const {
    for (const auto& account : accounts_.accounts)
        if (account.servesDevices()) return true;
    return false;
}

void TokenLogins::deviceToken(const std::string& account,
                              std::function<void(route::HeldToken)> done) {
    const auto* entry = accounts_.find(account);
    if (!entry) {
        done({route::HeldToken::Outcome::unavailable, {}, account + " is not in oauth.txt"});
        return;
    }
    withProvider(*entry, [this, entry, done = std::move(done)](const oauth::Provider* provider,
                                                               std::string why) mutable {
        if (!provider) {
            answered(entry->account, {oauth::TokenOutcome::unreachable, why, {}, {}});
            done({route::HeldToken::Outcome::unavailable, {}, why});
            return;
        }
        tokens_.deviceAccessToken(
            {entry->account, provider->tokenEndpoint, entry->clientId, entry->clientSecret,
             oauth::tokenFileOf(tokenDirectory_, entry->account)},
            answerWith(entry->account, std::move(done)));
    });
}

oauth::TokenClient::Callback TokenLogins::answerWith(std::string account,
                                                     std::function<void(route::HeldToken)> done) {
    return [this, account = std::move(account), done = std::move(done)](oauth::AccessToken token) {
        if (token.outcome == oauth::TokenOutcome::ok) {
            // A password checked alone says nothing of the account's consent.
            if (!token.token.empty()) answered(account, token);
            done({route::HeldToken::Outcome::token, std::move(token.token), {}});
        } else if (token.outcome == oauth::TokenOutcome::wrongPassword) {
            delays_.post(
                [done] {
                    done({route::HeldToken::Outcome::wrongPassword, {}, {}});
                },
                JobThread::Clock::now() + wrongPasswordDelay);
        } else {
            answered(account, token);
            done({route::HeldToken::Outcome::unavailable, {}, token.message});
        }
    };
}

void TokenLogins::answered(const std::string& account, const oauth::AccessToken& token) {
    // A wrong password says nothing about the account; anything else is its state now.
    if (token.outcome == oauth::TokenOutcome::wrongPassword) return;
    bool tell = false;
    {
        std::lock_guard lock(mutex_);
        if (token.outcome == oauth::TokenOutcome::ok) {
            lastProblem_.erase(account);
            return;
        }
        auto& last = lastProblem_[account];
        tell = last != token.message;
        last = token.message;
    }
    if (tell && problem_) problem_(token.message);
}

std::vector<std::string> TokenLogins::standingProblems() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> all;
    for (const auto& [account, message] : lastProblem_) all.push_back(message);
    return all;
}

}  // namespace postwick::app
