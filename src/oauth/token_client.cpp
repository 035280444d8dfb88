#include "token_client.h"

#include <sodium.h>

#include "http_request.h"
#include "local_password.h"

namespace postwick::oauth {

namespace {

AccessToken failed(TokenOutcome outcome, const std::string& account, const std::string& why) {
    AccessToken answer;
    answer.outcome = outcome;
    answer.message = account + ": " + why;
    if (outcome == TokenOutcome::consentNeeded)
        answer.message += "; run postwick --authorize " + account;
    return answer;
}

}  // namespace

TokenClient::TokenClient(std::chrono::milliseconds requestTimeout, Clock now)
    : timeout_(requestTimeout), now_(std::move(now)) {
    startSodium();
    tagKey_.resize(crypto_generichash_KEYBYTES);
    randombytes_buf(tagKey_.data(), tagKey_.size());
    worker_ = std::thread([this] { run(); });
}

TokenClient::~TokenClient() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void TokenClient::accessToken(TokenAccount account, std::string localPassword, Callback done) {
    queue(Job{std::move(account), std::move(localPassword), std::move(done)});
}

void TokenClient::checkPassword(TokenAccount account, std::string localPassword, Callback done) {
    queue(Job{std::move(account), std::move(localPassword), std::move(done), true});
}

void TokenClient::queue(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            jobs_.push_back(std::move(job));
            wake_.notify_one();
            return;
        }
    }
    job.done(failed(TokenOutcome::unreachable, job.account.account, "Postwick is stopping"));
}

void TokenClient::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            if (stopping_) {
                lock.unlock();
                job.done(
                    failed(TokenOutcome::unreachable, job.account.account, "Postwick is stopping"));
                continue;
            }
        }
        auto answer = serve(job);
        sodium_memzero(job.password.data(), job.password.size());
        job.done(std::move(answer));
    }
}

std::string TokenClient::tagOf(const std::string& password) const {
    std::string tag(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(tag.data()), tag.size(),
                       reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                       reinterpret_cast<const unsigned char*>(tagKey_.data()), tagKey_.size());
    return tag;
}

AccessToken TokenClient::serve(const Job& job) {
    const auto& name = job.account.account;
    const auto tag = tagOf(job.password);
    auto found = held_.find(name);
    // A password seen before is checked by its tag, not by argon2 again; a store replaced
    // meanwhile (consent given anew, perhaps with another password) is read again.
    if (found == held_.end() ||
        sodium_memcmp(found->second.passwordTag.data(), tag.data(), tag.size()) != 0 ||
        !(accounts::stampOf(job.account.storeFile) == found->second.stamp)) {
        const auto read = readStore(job.account.storeFile);
        if (read.state != StoreState::ready) {
            held_.erase(name);
            return failed(read.state == StoreState::unreadable ? TokenOutcome::refused
                                                               : TokenOutcome::consentNeeded,
                          name, read.problem);
        }
        if (!localPasswordMatches(job.password, read.file.passwordHash))
            return failed(TokenOutcome::wrongPassword, name, "wrong local password");
        Held held;
        held.passwordTag = tag;
        held.passwordHash = read.file.passwordHash;
        held.key = storeKeyOf(read.file, job.password);
        const auto refresh = openRefreshToken(read.file, held.key);
        if (!refresh || read.file.account != name) {
            held_.erase(name);
            return failed(TokenOutcome::consentNeeded, name,
                          "the token store " + job.account.storeFile.string() +
                              " does not open with its password: it was changed or damaged");
        }
        held.refreshToken = *refresh;
        held.stamp = read.stamp;
        if (found != held_.end() && found->second.refreshToken == held.refreshToken) {
            held.accessToken = found->second.accessToken;
            held.expires = found->second.expires;
        }
        found = held_.insert_or_assign(name, std::move(held)).first;
    }
    Held& held = found->second;
    if (!held.accessToken.empty() && now_() + refreshMargin < held.expires)
        return AccessToken{TokenOutcome::ok, "", held.accessToken, held.expires};
    if (job.offline) return AccessToken{TokenOutcome::ok, "", {}, {}};

    FormFields fields{{"grant_type", "refresh_token"},
                      {"refresh_token", held.refreshToken},
                      {"client_id", job.account.clientId}};
    if (!job.account.clientSecret.empty())
        fields.emplace_back("client_secret", job.account.clientSecret);
    const auto http = postForm(job.account.tokenEndpoint, fields, timeout_);
    const auto answer = readTokenAnswer(http, std::chrono::system_clock::to_time_t(now_()));
    if (answer.outcome != TokenOutcome::ok) {
        // A withdrawn consent stays withdrawn; the store is read again next time, in
        // case consent has been given anew meanwhile.
        if (answer.outcome == TokenOutcome::consentNeeded) held_.erase(found);
        return failed(answer.outcome, name, answer.message);
    }
    if (!answer.refreshToken.empty() && answer.refreshToken != held.refreshToken) {
        // The old refresh token is spent now: the new one is kept in memory whatever
        // happens, and on disk before any token of it is used.
        held.refreshToken = answer.refreshToken;
        held.accessToken.clear();
        try {
            writeStore(job.account.storeFile, name, held.passwordHash, held.key, held.refreshToken);
            held.stamp = accounts::stampOf(job.account.storeFile);
        } catch (const std::exception& error) {
            return failed(
                TokenOutcome::refused, name,
                std::string("the rotated refresh token cannot be saved: ") + error.what());
        }
    }
    held.accessToken = answer.accessToken;
    held.expires = now_() + answer.expiresIn;
    return AccessToken{TokenOutcome::ok, "", held.accessToken, held.expires};
}

}  // namespace postwick::oauth
