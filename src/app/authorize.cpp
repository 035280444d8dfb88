#include "authorize.h"

#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "oauth/consent.h"
#include "oauth/local_password.h"
#include "oauth/loopback_redirect.h"
#include "oauth/machine_key.h"
#include "oauth/oauth_accounts.h"
#include "oauth/token_store.h"
#include "platform/console_input.h"

namespace postwick::app {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> localPassword(const AuthorizeRequest& request, std::ostream& problems) {
    if (request.passwordFromStdin) {
        auto line = platform::readInputLine();
        if (!line || line->empty()) {
            problems << "postwick: --password-stdin: standard input gave no password\n";
            return std::nullopt;
        }
        return line;
    }
    const std::string who = "the local password for " + request.account;
    bool terminal = false;
    auto first =
        platform::askHidden("Choose " + who + " (mail programs log in with it): ", terminal);
    if (!terminal) {
        problems << "postwick: no terminal to ask the local password on; give it with "
                    "--password-stdin\n";
        return std::nullopt;
    }
    auto second =
        first && !first->empty() ? platform::askHidden("Type it again: ", terminal) : std::nullopt;
    if (!first || first->empty()) {
        problems << "postwick: " << request.account << ": no local password given\n";
        return std::nullopt;
    }
    if (!second || *second != *first) {
        problems << "postwick: " << request.account << ": the two passwords differ\n";
        return std::nullopt;
    }
    return first;
}

struct Consented {
    bool ok = false;
    std::string refreshToken;
};

Consented byDevice(const AuthorizeRequest& request, const oauth::Provider& provider,
                   const oauth::Client& client, std::ostream& out, std::ostream& problems) {
    const auto grant = oauth::startDeviceGrant(provider, client, request.requestTimeout);
    if (!grant.started) {
        problems << "postwick: " << request.account << ": " << grant.message << '\n';
        return {};
    }
    out << "To give consent for " << request.account << ", open " << grant.verificationUri
        << " in a browser on any machine and enter the code " << grant.userCode << '\n';
    if (!grant.verificationUriComplete.empty())
        out << "(or open " << grant.verificationUriComplete << ")\n";
    out << "Waiting for consent..." << std::endl;
    auto interval = grant.interval;
    const auto deadline =
        Clock::now() + std::min<Clock::duration>(grant.expiresIn, request.consentTimeout);
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(interval);
        const auto answer =
            oauth::pollDeviceGrant(provider, client, grant.deviceCode, request.requestTimeout);
        switch (answer.outcome) {
            case oauth::TokenOutcome::ok:
                return {true, answer.refreshToken};
            case oauth::TokenOutcome::pending:
                continue;
            case oauth::TokenOutcome::slowDown:
                interval += std::chrono::seconds(5);
                continue;
            default:
                problems << "postwick: " << request.account << ": " << answer.message << '\n';
                return {};
        }
    }
    problems << "postwick: " << request.account << ": no consent came in time\n";
    return {};
}

Consented byCode(const AuthorizeRequest& request, const oauth::Provider& provider,
                 const oauth::Client& client, std::ostream& out, std::ostream& problems) {
    if (provider.authorizationEndpoint.empty()) {
        problems << "postwick: " << request.account
                 << ": the provider names no authorization_endpoint\n";
        return {};
    }
    oauth::LoopbackRedirect listener;
    const auto pkce = oauth::newPkce();
    const auto state = oauth::randomUrlText(16);
    const auto redirectUri = listener.redirectUri();
    out << "To give consent for " << request.account << ", open this address in a browser:\n"
        << oauth::authorizationUrl(provider, client, redirectUri, state, pkce) << '\n'
        << "Waiting for the browser to come back to " << redirectUri << ".\n"
        << "If the browser is on another machine, it ends at an address that does not open; "
           "paste that address here:"
        << std::endl;
    std::optional<oauth::Redirect> redirect;
    bool inputOpen = true;
    const auto deadline = Clock::now() + request.consentTimeout;
    while (!redirect && Clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const auto ready = platform::waitForSocketOrInput(
            listener.socket(), inputOpen, std::max(left, std::chrono::milliseconds(1)));
        if (ready.socket) {
            if (const auto target = listener.takeRequest(
                    "<!DOCTYPE html><title>Postwick</title><p>Consent received; you can close "
                    "this page.</p>"))
                redirect = oauth::readRedirect(*target);
        } else if (ready.input) {
            const auto line = platform::readInputLine();
            if (!line) {
                inputOpen = false;
                continue;
            }
            if (line->empty()) continue;
            redirect = oauth::readRedirect(*line);
            if (!redirect)
                out << "That address carries no code; paste the whole address:" << std::endl;
        }
    }
    if (!redirect) {
        problems << "postwick: " << request.account << ": no consent came in time\n";
        return {};
    }
    if (redirect->state != state) {
        problems << "postwick: " << request.account
                 << ": the address came back with another state than the one sent; it is "
                    "not of this request\n";
        return {};
    }
    if (!redirect->error.empty()) {
        problems << "postwick: " << request.account << ": consent was denied (" << redirect->error
                 << ")\n";
        return {};
    }
    const auto answer = oauth::exchangeCode(provider, client, redirect->code, redirectUri, pkce,
                                            request.requestTimeout);
    if (answer.outcome != oauth::TokenOutcome::ok) {
        problems << "postwick: " << request.account << ": " << answer.message << '\n';
        return {};
    }
    return {true, answer.refreshToken};
}

}  // namespace

int authorizeAccount(const AuthorizeRequest& request, std::ostream& out, std::ostream& problems) {
    const auto oauthFile = oauth::oauthAccountsFileBeside(request.accountsFile);
    const auto accounts = oauth::readOAuthAccounts(oauthFile);
    for (const auto& problem : accounts.problems) problems << "postwick: " << problem << '\n';
    const auto* account = accounts.find(request.account);
    if (!account) {
        problems << "postwick: " << request.account
                 << " is not an OAuth2 account: " << oauthFile.string() << " has no line for it\n";
        return 1;
    }
    try {
        // An account that serves devices has no local password: its store is sealed by
        // the machine key, which must be there before consent is asked for.
        std::optional<oauth::MachineKey> machineKey;
        std::optional<std::string> password;
        if (account->servesDevices()) {
            const auto loaded = oauth::loadMachineKey(request.machineKeyFile);
            if (!loaded.key) {
                problems << "postwick: " << request.account << ": " << loaded.problem << '\n';
                return 1;
            }
            machineKey = loaded.key;
            if (request.passwordFromStdin)
                out << request.account
                    << " serves devices and has no local password; standard input is not read\n";
        }
        const auto provider = oauth::resolveProvider(*account, request.requestTimeout);
        if (!machineKey && !(password = localPassword(request, problems))) return 1;
        const oauth::Client client{account->clientId, account->clientSecret};
        const bool device = request.flow == ConsentFlow::device ||
                            (request.flow == ConsentFlow::automatic &&
                             !provider.deviceEndpoint.empty() && provider.deviceGrantForMail);
        if (device && provider.deviceEndpoint.empty()) {
            problems << "postwick: " << request.account
                     << ": the provider offers no device grant\n";
            return 1;
        }
        const auto consented = device ? byDevice(request, provider, client, out, problems)
                                      : byCode(request, provider, client, out, problems);
        if (!consented.ok) return 1;
        if (consented.refreshToken.empty()) {
            problems << "postwick: " << request.account
                     << ": the provider gave no refresh token; the scope needs offline_access "
                        "or the provider's like of it\n";
            return 1;
        }
        const auto file = oauth::tokenFileOf(request.tokenDirectory, account->account);
        if (machineKey) {
            oauth::writeStore(file, account->account, "", oauth::machineStoreKey(*machineKey),
                              consented.refreshToken);
            out << "Consent for " << account->account << " is stored in " << file.string()
                << ", sealed by the machine key; its devices send without logging in.\n";
            return 0;
        }
        oauth::writeStore(file, account->account, oauth::hashLocalPassword(*password),
                          oauth::newStoreKey(*password), consented.refreshToken);
        out << "Consent for " << account->account << " is stored in " << file.string()
            << "; mail programs log in to Postwick with the local password.\n";
        return 0;
    } catch (const std::exception& error) {
        problems << "postwick: " << request.account << ": " << error.what() << '\n';
        return 1;
    }
}

}  // namespace postwick::app
