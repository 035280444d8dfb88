// ImapRelay under arbitrary bytes from both sides, cut into arbitrary reads, with the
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
#include "relay/imap_relay.h"
#include "relay/sasl_dialogue.h"
#include "relay_heap.h"
#include "relay_player.h"

namespace postwick::fuzz {
namespace {

using accounts::Security;

struct ImapRules {
    using Relay = relay::ImapRelay;

    struct Directory final : OneLookupDirectory {
        Directory(Lookups lookups, LookupSeen seen)
            : OneLookupDirectory(Asks::imap,
                                 {
                                     {"ann", {"imap.example.net", 143}},
                                     {"ann doe", {"imap.doe.example", 1143}},
                                     {"", {"anonymous.example", 143}},
                                     {"tina", {"imap.secure.example", 993, Security::implicitTls}},
                                     {"stan", {"imap.stls.example", 143, Security::startTls}},
                                 },
                                 lookups, std::move(seen)) {}
    };

    static constexpr bool followsCommands = false;

    static std::string cleartextBeforeTls(const std::string& /*hostName*/) {
        return "P1 STARTTLS\r\n";
    }

    // STARTTLS servers that turn the relay away before TLS, each in its own way.
    static std::vector<std::string> refusalScripts() {
        auto stan = [] {
            return ScriptWriter().client("a1 LOGIN stan pw\r\n").dialDone().serverUp();
        };
        return {
            stan().server("* BYE Qz7 greeting\r\n").bytes(),
            stan().server("+OK Qz7 greeting\r\n").bytes(),
            stan().server("* OK Qz7\r\n").server("P1 NO Qz7 starttls\r\n").bytes(),
        };
    }

    static constexpr std::string_view clientTlsCommand = "STARTTLS";
    static bool isClientTlsGoAhead(std::string_view line) {
        return line.find(" OK ") != std::string_view::npos;
    }

    // The tagged NO [UNAVAILABLE] of the login the client waits on, then the BYE owed
    // before the close: a line each.
    static bool isServerLostReply(std::string_view reply) {
        const auto end = reply.find('\n');
        if (end == std::string_view::npos) return false;
        const auto tagged = reply.substr(0, end + 1);
        const auto bye = reply.substr(end + 1);
        return tagged.find(" NO [UNAVAILABLE] ") != std::string_view::npos &&
               tagged.ends_with("\r\n") && bye.starts_with("* BYE ") && bye.ends_with("\r\n") &&
               bye.find('\n') == bye.size() - 1;
    }

    // From the replay on: the login, then client bytes only, each in its order.
    static void checkReplay(const Streams& s) {
        if (s.cleartextTls || s.toServer.empty()) return;
        std::string_view sent = s.toServer;
        // A token goes only where the server's capabilities offer its mechanism.
        constexpr std::string_view askCapability = "P2 CAPABILITY\r\n";
        if (sent.starts_with(askCapability)) {
            sent.remove_prefix(askCapability.size());
            if (sent.empty()) return;
            const auto mechanism = sent.substr(sent.find(' ') + 1);
            check(startsWithNoCase(mechanism, "AUTHENTICATE XOAUTH2") ||
                      startsWithNoCase(mechanism, "AUTHENTICATE OAUTHBEARER"),
                  "after CAPABILITY the server gets the client's token exchange");
        }
        const auto blank = sent.find(' ');
        check(blank != std::string_view::npos && blank > 0,
              "the first thing the server gets (after STARTTLS) is a tagged command");
        const auto command = sent.substr(blank + 1);
        check(startsWithNoCase(command, "LOGIN ") || startsWithNoCase(command, "AUTHENTICATE "),
              "the first command the server gets (after STARTTLS) is the login");
        if (!s.relaying) return;
        check(s.fromClient.ends_with(std::string_view(s.toServer).substr(s.relayedAt)),
              "once relaying, the server gets client bytes only, in order");
    }

    // Twice what the relay's buffers may hold (strings grow by doubling): the held bytes
    // (64 KiB), a command (maxSaslLine and a literal) with its line and the reader's slack, a
    // server line (64 KiB) with its slack, each plus one block; the exchange's copies of a
    // token's response and the replay built from it.
    static constexpr std::size_t heapBound =
        2 * (64 * 1024 + (2 * relay::maxSaslLine + 2 * 8192 + 4096) + (65536 + 4096) +
             3 * maxBlock) +
        4 * relay::maxSaslLine + 16 * 1024;
};

}  // namespace
}  // namespace postwick::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    postwick::fuzz::RelayHeap::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    postwick::fuzz::fuzzRelay<postwick::fuzz::ImapRules>(data, size);
    return 0;
}
