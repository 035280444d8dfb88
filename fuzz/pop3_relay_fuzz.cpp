// Pop3Relay under arbitrary bytes from both sides, cut into arbitrary reads, with the
// events of a real pair in any order it can produce them (see relay_player.h).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_directory.h"
#include "event_script.h"
#include "relay/pop3_relay.h"
#include "relay/sasl_dialogue.h"
#include "relay_heap.h"
#include "relay_player.h"

namespace postwick::fuzz {
namespace {

using accounts::Security;

struct Pop3Rules {
    using Relay = relay::Pop3Relay;

    struct Directory final : OneLookupDirectory {
        Directory(Lookups lookups, LookupSeen seen)
            : OneLookupDirectory(Asks::pop3,
                                 {
                                     {"ann", {"pop.example.net", 110}},
                                     {"Bob", {"mail.example.org", 1110}},
                                     {"", {"anonymous.example", 110}},
                                     {"tina", {"pop.secure.example", 995, Security::implicitTls}},
                                     {"stan", {"pop.stls.example", 110, Security::startTls}},
                                 },
                                 lookups, std::move(seen)) {}
    };

    static constexpr bool followsCommands = false;

    static std::string cleartextBeforeTls(const std::string& /*hostName*/) { return "STLS\r\n"; }

    // STLS servers that turn the relay away before TLS, each in its own way.
    static std::vector<std::string> refusalScripts() {
        auto stan = [] { return ScriptWriter().client("USER stan\r\n").dialDone().serverUp(); };
        return {
            stan().server("-ERR Qz7 greeting\r\n").bytes(),
            stan().server("* Qz7 greeting\r\n").bytes(),
            stan().server("+OK Qz7\r\n").server("-ERR Qz7 stls\r\n").bytes(),
        };
    }

    static constexpr std::string_view clientTlsCommand = "STLS";
    static bool isClientTlsGoAhead(std::string_view line) { return line.starts_with("+OK"); }

    static bool isServerLostReply(std::string_view reply) {
        return reply.starts_with("-ERR ") && reply.ends_with("\r\n") &&
               reply.find('\n') == reply.size() - 1;
    }

    // From the replay on, whether relaying() has been called yet or not.
    static void checkReplay(const Streams& s) {
        if (s.cleartextTls || s.toServer.empty()) return;
        const std::string user = "USER " + s.account + "\r\n";
        if (s.toServer.starts_with("CAPA\r\n")) {
            // Identified by AUTH: the server's CAPA comes before any credential, then the
            // same mechanism or USER with the authentication identity.
            const auto next = std::string_view(s.toServer).substr(6);
            check(next.empty() || next.starts_with(user) || next.starts_with("AUTH PLAIN ") ||
                      next.starts_with("AUTH LOGIN\r\n") || next.starts_with("AUTH XOAUTH2") ||
                      next.starts_with("AUTH OAUTHBEARER"),
                  "after CAPA the server gets the client's mechanism, or USER and its identity");
            return;
        }
        check(s.toServer.starts_with(user),
              "the first thing the server gets (after STLS) is the USER line, the name as sent");
        const auto held = std::string_view(s.toServer).substr(user.size());
        check(s.fromClient.ends_with(held),
              "the server gets every client byte after the USER line, in order");
        const auto before =
            std::string_view(s.fromClient).substr(0, s.fromClient.size() - held.size());
        check(before.ends_with('\n'), "what the server gets after USER begins a line");
        const auto userLine = withoutLineEnd(lastLine(before));
        check(startsWithNoCase(userLine, "USER ") && userLine.substr(5) == s.account,
              "the line before what the server gets is the client's USER line");

        check(s.fromServer.ends_with(s.toClientFromServer),
              "the client gets the server's bytes after its greeting, in order");
        const auto greeting = std::string_view(s.fromServer)
                                  .substr(0, s.fromServer.size() - s.toClientFromServer.size());
        if (s.afterStartTls) {
            check(greeting.empty(), "after STLS every server byte reaches the client");
        } else {
            check(greeting.ends_with('\n') && greeting.find('\n') == greeting.size() - 1 &&
                      startsWithNoCase(greeting, "+OK"),
                  "only the server's +OK greeting is kept from the client");
        }
    }

    // Twice what the relay's buffers may hold (strings grow by doubling): the held bytes
    // (64 KiB), a command line (an AUTH line of maxSaslLine) with the reader's consumed slack
    // (4 KiB), a greeting line (4 KiB) with its slack, each plus one block.
    static constexpr std::size_t heapBound =
        2 * (64 * 1024 + (relay::maxSaslLine + 4096) + 2 * 4096 + 3 * maxBlock) +
        // what AUTH gave: the client's Base64 texts and the password, and the replayed line
        6 * relay::maxSaslLine + 16 * 1024;
};

}  // namespace
}  // namespace postwick::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    postwick::fuzz::RelayHeap::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    postwick::fuzz::fuzzRelay<postwick::fuzz::Pop3Rules>(data, size);
    return 0;
}
