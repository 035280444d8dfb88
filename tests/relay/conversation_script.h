// Plays a scripted conversation into a relay, with every read boundary a test asks for,
// and checks what each side has received after every step.
//
//   Script s = {client("USER ann\r\n"), connected(), server("+OK hi\r\n"),
//               expect("", "USER ann\r\n")};
//   for (Split split : allSplits(s)) play(makeRelay, s, split);
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_pair.h"
#include "net/conversation.h"

namespace postwick::testing {

struct Step {
    enum class Kind {
        client,
        server,
        connected,
        secured,
        tlsFailed,
        clientSecured,
        serverEnded,
        dialDone,
        expect
    } kind;
    std::string bytes;           // client/server: what arrives; expect: what the client has
    std::string serverExpected;  // expect: what the server has
    bool endedExpected = false;  // expect: whether the pair has been ended
};

inline Step client(std::string bytes) {
    return {Step::Kind::client, std::move(bytes), {}, false};
}
inline Step server(std::string bytes) {
    return {Step::Kind::server, std::move(bytes), {}, false};
}
inline Step connected() {
    return {Step::Kind::connected, {}, {}, false};
}
inline Step serverEnded() {
    return {Step::Kind::serverEnded, {}, {}, false};
}
// The TLS handshake asked for with secureServer() succeeded, or failed.
inline Step secured() {
    return {Step::Kind::secured, {}, {}, false};
}
inline Step tlsFailed() {
    return {Step::Kind::tlsFailed, {}, {}, false};
}
// The client's handshake, asked for with secureClient(), is done.
inline Step clientSecured() {
    return {Step::Kind::clientSecured, {}, {}, false};
}
inline Step dialDone() {
    return {Step::Kind::dialDone, {}, {}, false};
}
// Everything the client and the server have received so far, and whether the pair ended.
inline Step expect(std::string toClient, std::string toServer, bool ended = false) {
    return {Step::Kind::expect, std::move(toClient), std::move(toServer), ended};
}

using Script = std::vector<Step>;

// How each data step is cut into reads: whole, one byte a read, or in two at an offset.
struct Split {
    enum class Mode { whole, bytewise, at } mode = Mode::whole;
    std::size_t offset = 0;

    std::string describe() const {
        switch (mode) {
            case Mode::whole:
                return "whole";
            case Mode::bytewise:
                return "one byte a read";
            case Mode::at:
                return "split at " + std::to_string(offset);
        }
        return {};
    }
};

// whole, bytewise, and every offset inside the longest data step.
inline std::vector<Split> allSplits(const Script& script) {
    std::size_t longest = 0;
    for (const auto& step : script) {
        if (step.kind == Step::Kind::client || step.kind == Step::Kind::server)
            longest = std::max(longest, step.bytes.size());
    }
    std::vector<Split> splits = {{Split::Mode::whole, 0}, {Split::Mode::bytewise, 0}};
    for (std::size_t at = 1; at < longest; ++at) splits.push_back({Split::Mode::at, at});
    return splits;
}

inline std::vector<std::string> cut(const std::string& bytes, const Split& split) {
    if (split.mode == Split::Mode::bytewise) {
        std::vector<std::string> reads;
        for (char c : bytes) reads.emplace_back(1, c);
        return reads;
    }
    if (split.mode == Split::Mode::at && split.offset > 0 && split.offset < bytes.size())
        return {bytes.substr(0, split.offset), bytes.substr(split.offset)};
    return {bytes};
}

using RelayFactory = std::function<std::unique_ptr<net::Conversation>(FakePair&)>;

// Runs the script once; every expect step is checked with ADD_FAILURE-style assertions.
// The greeting is part of what the client receives, so scripts expect it.
// `atEnd` runs once the script is over, while the relay is still there.
inline void play(const RelayFactory& makeRelay, const Script& script, const Split& split,
                 FakePair& pair, const std::function<void()>& atEnd = {}) {
    auto relay = makeRelay(pair);
    relay->clientAccepted();
    int stepNo = 0;
    for (const auto& step : script) {
        ++stepNo;
        SCOPED_TRACE("step " + std::to_string(stepNo) + ", " + split.describe());
        switch (step.kind) {
            case Step::Kind::client:
                for (const auto& read : cut(step.bytes, split)) relay->clientData(read);
                break;
            case Step::Kind::server:
                for (const auto& read : cut(step.bytes, split)) relay->serverData(read);
                break;
            case Step::Kind::connected:
                pair.serverConnected = true;
                relay->serverConnected();
                break;
            case Step::Kind::serverEnded:
                relay->serverEnded("test: server ended");
                break;
            case Step::Kind::secured:
                relay->serverSecured();
                break;
            case Step::Kind::tlsFailed:
                relay->serverTlsFailed("test: certificate not accepted");
                break;
            case Step::Kind::clientSecured:
                pair.security = net::ClientSecurity::secured;
                relay->clientSecured();
                break;
            case Step::Kind::dialDone:
                pair.finishDial();
                break;
            case Step::Kind::expect:
                EXPECT_EQ(pair.toClient, step.bytes);
                EXPECT_EQ(pair.toServer, step.serverExpected);
                EXPECT_EQ(pair.ended, step.endedExpected);
                break;
        }
    }
    if (atEnd) atEnd();
}

inline void play(const RelayFactory& makeRelay, const Script& script, const Split& split) {
    FakePair pair;
    play(makeRelay, script, split, pair);
}

// The script under every split.
inline void playAllSplits(const RelayFactory& makeRelay, const Script& script) {
    for (const auto& split : allSplits(script)) {
        play(makeRelay, script, split);
        if (::testing::Test::HasFailure()) return;  // one failing split says enough
    }
}

// The script under every split, each with a fresh relay of its own directory, and `check`
// looking at the pair after each; one failing split says enough.
template <typename Relay, typename Directory>
void playAllSplitsOf(const Script& script, const std::function<void(const FakePair&)>& check) {
    for (const auto& split : allSplits(script)) {
        SCOPED_TRACE(split.describe());
        Directory directory;
        FakePair pair;
        play([&](FakePair& p) { return std::make_unique<Relay>(p, directory); }, script, split,
             pair);
        check(pair);
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace postwick::testing
