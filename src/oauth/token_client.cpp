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
    enqueue(Job{std::move(account), std::move(localPassword), false, std::move(done)});
}

void TokenClient::deviceAccessToken(TokenAccount account, Callback done) {
    enqueue(Job{std::move(account), "", true, std::move(done)});
}

void TokenClient::setMachineKey(MachineKey key) {
    std::lock_guard lock(mutex_);
    machineKey_ = key;
    sodium_memzero(key.bytes.data(), key.bytes.size());
}

void TokenClient::enqueue(Job job) {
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
    if (const auto refused = open(job)) return *refused;
    return refresh(job, held_.at(job.account.account));
}

// Makes held_ know the account's store, as opened by the job's password or the machine
// key; the answer when it cannot.
std::optional<AccessToken> TokenClient::open(const Job& job) {
    const auto& name = job.account.account;
    std::optional<MachineKey> machine;
    if (job.device) {
        std::lock_guard lock(mutex_);
        machine = machineKey_;
        if (!machine)
            return failed(TokenOutcome::refused, name,
                          "no machine key, so the store of an account that serves devices "
                          "cannot be opened: see postwick --check-accounts");
    }
    const auto tag = job.device ? std::string() : tagOf(job.password);
    auto found = held_.find(name);
    // A password seen before is checked by its tag, not by argon2 again; a store replaced
    // meanwhile (consent given anew, perhaps with another password) is read again.
    if (found != held_.end() && found->second.device == job.device &&
        sodium_memcmp(found->second.passwordTag.data(), tag.data(), tag.size()) == 0 &&
        (!job.device || sodium_memcmp(found->second.machine.bytes.data(), machine->bytes.data(),
                                      machineKeyBytes) == 0) &&
        accounts::stampOf(job.account.storeFile) == found->second.stamp)
        return std::nullopt;

    const auto read = readStore(job.account.storeFile);
    if (read.state != StoreState::ready) {
        held_.erase(name);
        return failed(read.state == StoreState::unreadable ? TokenOutcome::refused
                                                           : TokenOutcome::consentNeeded,
                      name, read.problem);
    }
    const bool deviceStore = read.file.keyKind == StoreKeyKind::machine;
    if (!job.device && deviceStore)
        return failed(TokenOutcome::wrongPassword, name,
                      "serves devices only: it has no local password to log in with");
    if (job.device && !deviceStore)
        return failed(TokenOutcome::consentNeeded, name,
                      "not an account for devices: its token store " +
                          job.account.storeFile.string() +
                          " is sealed by a local password, not the machine key");
    if (!job.device && !localPasswordMatches(job.password, read.file.passwordHash))
        return failed(TokenOutcome::wrongPassword, name, "wrong local password");
    Held held;
    held.device = job.device;
    held.passwordTag = tag;
    held.passwordHash = read.file.passwordHash;
    if (job.device) held.machine = *machine;
    held.key = job.device ? storeKeyOf(read.file, *machine) : storeKeyOf(read.file, job.password);
    const auto refresh = openRefreshToken(read.file, held.key);
    if (!refresh || read.file.account != name) {
        held_.erase(name);
        return failed(TokenOutcome::consentNeeded, name,
                      "the token store " + job.account.storeFile.string() +
                          (job.device ? " does not open with the machine key: it was changed or "
                                        "damaged, or the key is not the one it was sealed with"
                                      : " does not open with its password: it was changed or "
                                        "damaged"));
    }
    held.refreshToken = *refresh;
    held.stamp = read.stamp;
    if (found != held_.end() && found->second.refreshToken == held.refreshToken) {
        held.accessToken = found->second.accessToken;
        held.expires = found->second.expires;
    }
    held_.insert_or_assign(name, std::move(held));
    return std::nullopt;
}

AccessToken TokenClient::refresh(const Job& job, Held& held) {
    const auto& name = job.account.account;
    if (!held.accessToken.empty() && now_() + refreshMargin < held.expires)
        return AccessToken{TokenOutcome::ok, "", held.accessToken, held.expires};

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
        if (answer.outcome == TokenOutcome::consentNeeded) held_.erase(name);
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
