// The program's samples, one table for the whole process: the services, the pairs on
// every loop, the dial-up object and the accounts file count into it; a scrape reads it.
// Labels are fixed sets, never a user or an address.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "metric_types.h"

namespace postwick::metrics {

enum class Protocol { pop3, smtp, imap };
inline constexpr std::size_t protocolCount = 3;
// "POP3", "smtp": any case; anything else is POP3's, which no caller passes.
Protocol protocolNamed(std::string_view name);
std::string_view labelOf(Protocol protocol);

enum class Refusal { limits, access, busy, shuttingDown };
inline constexpr std::size_t refusalCount = 4;

enum class LoginResult {
    routed,
    unknownAccount,
    serverRefused,
    serverUnreachable,
    temporaryFailure
};
inline constexpr std::size_t loginResultCount = 5;

enum class Direction { fromClient, fromServer };
enum class DialResult { up, failed };
enum class ReadResult { ok, failed };
enum class TlsSide { client, server };
enum class TlsResult { ok, failed };

struct Registry {
    std::array<Counter, protocolCount> connections;
    std::array<std::array<Counter, refusalCount>, protocolCount> refused;
    std::array<Gauge, protocolCount> sessions;
    std::array<std::array<Counter, loginResultCount>, protocolCount> logins;
    std::array<std::array<Counter, 2>, protocolCount> relayedBytes;
    Histogram sessionDuration;
    std::array<Counter, 2> dials;
    Gauge linkUp;
    std::array<Counter, 2> accountsReads;
    std::array<std::array<Counter, 2>, 2> tlsHandshakes;

    Counter& connection(Protocol p) { return connections[index(p)]; }
    Counter& refusal(Protocol p, Refusal r) { return refused[index(p)][index(r)]; }
    Gauge& session(Protocol p) { return sessions[index(p)]; }
    Counter& login(Protocol p, LoginResult r) { return logins[index(p)][index(r)]; }
    Counter& relayed(Protocol p, Direction d) { return relayedBytes[index(p)][index(d)]; }
    Counter& dial(DialResult r) { return dials[index(r)]; }
    Counter& accountsRead(ReadResult r) { return accountsReads[index(r)]; }
    Counter& tlsHandshake(TlsSide s, TlsResult r) { return tlsHandshakes[index(s)][index(r)]; }

    template <typename Enum>
    static std::size_t index(Enum value) {
        return static_cast<std::size_t>(value);
    }
};

// The process's one table.
Registry& registry();

}  // namespace postwick::metrics
