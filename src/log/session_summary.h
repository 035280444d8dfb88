// What is told of a session at its end: to the journal as fields, or as one line of
// key=value words.
#pragma once

#include <cstdint>
#include <string>

namespace postwick::log {

struct SessionSummary {
    std::string protocol;        // "pop3", "smtp", "imap"
    std::string account;         // as the client named it; empty if it never did
    std::string server;          // host:port; empty if none was reached
    std::uint64_t bytesIn = 0;   // from the client
    std::uint64_t bytesOut = 0;  // from the server, to the client
    double durationSeconds = 0;
    std::string end;  // "client", "server", "timeout" or "relay"
};

// "session protocol=pop3 account=ann server=... bytes_in=... bytes_out=... duration=1.204
// end=client": peer text escaped, blanks too, an empty value as "-".
std::string keyValueLine(const SessionSummary& summary);

// The duration as both forms show it: seconds with three decimals.
std::string durationText(double seconds);

}  // namespace postwick::log
