// A pair without sockets: records everything a conversation asks of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/conversation.h"

namespace postwick::testing {

class FakePair final : public net::PairActions {
  public:
    std::string toClient;         // every byte sent to the client, in order
    std::string toServer;         // every byte sent to the server while it was connected
    std::string droppedToServer;  // bytes sent to the server before it was connected
    std::vector<std::pair<std::string, std::uint16_t>> connects;
    std::vector<bool> tlsConnects;  // whether each connect asked for TLS from the start
    int secureRequests = 0;
    std::vector<std::string> problems;
    std::vector<std::string> accounts;  // as told with identified()
    std::vector<std::string> unknown;   // as told with unknownAccount()
    bool serverConnected = false;
    bool ended = false;
    bool clientHeld = false;
    int dials = 0;
    int rearms = 0;
    bool isRelaying = false;
    int passThroughs = 0;  // passThrough() calls made after relaying()
    std::string hostName = "gateway.example";
    // TLS towards the client: what the pair offers, and whether it is required first.
    net::ClientSecurity security = net::ClientSecurity::plain;
    bool tlsRequired = false;
    int clientSecureRequests = 0;

    // When false, inetConnect() keeps `then` in pendingDial until the test calls finishDial().
    bool dialAtOnce = true;
    std::function<void()> pendingDial;

    void sendToClient(std::string_view bytes) override { toClient.append(bytes); }
    void sendToServer(std::string_view bytes) override {
        (serverConnected ? toServer : droppedToServer).append(bytes);
    }
    void connectServer(const std::string& host, std::uint16_t port, bool tls) override {
        // A server connected before is let go: the new one is not connected yet.
        serverConnected = false;
        connects.emplace_back(host, port);
        tlsConnects.push_back(tls);
    }
    void secureServer() override { ++secureRequests; }
    void reportProblem(std::string_view text) override { problems.emplace_back(text); }
    void identified(std::string_view who, std::string_view = {}) override {
        accounts.emplace_back(who);
    }
    void unknownAccount(std::string_view who) override { unknown.emplace_back(who); }
    void endPair() override { ended = true; }
    void holdClient(bool hold) override { clientHeld = hold; }
    void inetConnect(std::function<void()> then) override {
        ++dials;
        if (dialAtOnce) {
            then();
        } else {
            pendingDial = std::move(then);
        }
    }
    void finishDial() {
        auto then = std::exchange(pendingDial, nullptr);
        if (then) then();
    }
    // As told with loginOutcome(): "result account: the reply", the reply's line end dropped.
    std::vector<std::string> logins;
    void loginOutcome(session::LoginResult result, std::string_view account,
                      std::string_view reply) override {
        static constexpr const char* names[] = {"routed", "unknown", "refused", "unreachable",
                                                "temporary"};
        while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r'))
            reply.remove_suffix(1);
        logins.push_back(std::string(names[static_cast<int>(result)]) + " " + std::string(account) +
                         ": " + std::string(reply));
    }
    // Where set, what onOwnThread() makes of a call: queued for the test to run, say.
    std::function<std::function<void()>(std::function<void()>)> ownThread;
    std::function<void()> onOwnThread(std::function<void()> then) override {
        return ownThread ? ownThread(std::move(then)) : then;
    }
    void rearmIdle() override { ++rearms; }
    void relaying() override { isRelaying = true; }
    bool passThrough() override {
        if (isRelaying) ++passThroughs;
        return false;  // the bytes stay the conversation's, as over TLS
    }
    const std::string& localHostName() const override { return hostName; }
    net::ClientSecurity clientSecurity() const override { return security; }
    bool mustSecureFirst() const override {
        return tlsRequired && security != net::ClientSecurity::secured;
    }
    void secureClient() override { ++clientSecureRequests; }
    std::string clientAddress = "192.0.2.7";
    std::string clientAddressText() const override { return clientAddress; }
};

}  // namespace postwick::testing
