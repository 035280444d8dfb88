// The command line and the configuration file. Without options Postwick listens on ports
// 110, 25 and 143 on all addresses, reads accounts.txt beside the program (installed: the
// one in its configuration directory) and shows a window when there is a display.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "net/access_policy.h"

namespace postwick::app {

// What brings the outside link up.
enum class LinkBackend {
    pppd,
    networkManager,
    automatic,  // NetworkManager when it runs and has profiles of an outside link
};

// Where GET /metrics is served (--metrics-listen ADDRESS:PORT).
struct MetricsListen {
    asio::ip::address address;
    std::uint16_t port = 0;
};

struct Options {
    bool headless = false;
    bool verbose = false;
    // A core would hold what clients sent, their passwords among it.
    bool allowCoreDumps = false;
    // The ports of the protocol table (protocol_table.h); their defaults are these.
    std::optional<std::uint16_t> pop3Port = 110;  // nullopt: off
    std::optional<std::uint16_t> smtpPort = 25;
    std::optional<std::uint16_t> imapPort = 143;
    std::vector<asio::ip::address> listen;          // empty: all local addresses
    std::optional<std::filesystem::path> accounts;  // default: defaultAccountsFile()
    std::vector<net::AddressRange> allow;
    std::vector<net::AddressRange> proxyFrom;  // load balancers that send a PROXY header
    std::filesystem::path peersDir = "/etc/ppp/peers";
    std::filesystem::path pppd = "/usr/sbin/pppd";
    std::chrono::milliseconds idleTimeout{std::chrono::minutes(10)};
    std::chrono::milliseconds serverTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds dialTimeout{std::chrono::seconds(90)};
    std::chrono::milliseconds loginTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds stallTimeout{std::chrono::minutes(10)};
    std::chrono::milliseconds drainTimeout{std::chrono::seconds(20)};
    std::size_t maxUnidentified = 16;  // connections of one address not yet identified
    std::size_t maxPerAddress = 256;   // connections of one address in all
    unsigned ipv6Prefix = 64;          // an IPv6 client, for both limits: its network
    std::size_t threads = 0;  // event loops for the pairs; 0: the cores it may use, up to 16
    std::vector<std::filesystem::path> tlsCa;  // trusted beside the system's certificates
    LinkBackend link = LinkBackend::pppd;
    std::string dialEntry;  // empty: the first entry
    // --check-accounts: report how the accounts file reads, then end. Its own FILE when
    // one is given, else the file --accounts names, else the default one.
    bool checkAccounts = false;
    std::optional<std::filesystem::path> checkAccountsFile;
    // Where the program installs itself as a service (platform/system_service.h):
    // install it with the other options given, remove it, or run as it.
    bool installService = false;
    bool uninstallService = false;
    bool asService = false;
    // --authorize ACCOUNT: consent for an OAuth2 account, then end.
    std::optional<std::string> authorize;
    bool passwordFromStdin = false;
    std::string authorizeFlow = "auto";  // "device", "code"
    std::chrono::milliseconds oauthTimeout{std::chrono::seconds(20)};

    // TLS towards the mail programs. The further ports open by default only with a
    // certificate; one given on the command line opens where it can without one.
    std::optional<std::filesystem::path> tlsCert;
    std::optional<std::filesystem::path> tlsKey;  // default: in the certificate's file
    struct PortChoice {
        std::optional<std::uint16_t> port;  // nullopt: off
        bool given = false;                 // on the command line, not the default
    };
    PortChoice pop3sPort{995};
    PortChoice smtpsPort{465};
    PortChoice submissionPort{587};
    PortChoice imapsPort{993};
    bool requireTls = false;
    std::optional<MetricsListen> metricsListen;  // nullopt: no metrics served
};

// "127.0.0.1:9154", "[::1]:9154"; nullopt for anything else.
std::optional<MetricsListen> parseMetricsListen(std::string_view text);

// Either the options, or the exit code to end with at once (after --help or --version,
// 0; after a bad value, 2, with one line on standard error naming the option).
struct ParsedCommandLine {
    std::optional<Options> options;
    int exitCode = 0;
};

// The settings of the configuration file (--config FILE, else the default one, if any)
// come first; the command line wins over them. A mistake in the file is named with its
// line, exit code 2.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv);
ParsedCommandLine parseCommandLine(int argc, const char* const* argv,
                                   const std::optional<std::filesystem::path>& defaultConfig);

}  // namespace postwick::app
