// SmtpRelay under arbitrary bytes from both sides, cut into arbitrary reads, with the
// events of a real pair in any order it can produce them (see relay_player.h).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_directory.h"
#include "accounts/base64.h"
#include "event_script.h"
#include "relay/sasl_dialogue.h"
#include "relay/smtp_relay.h"
#include "relay_heap.h"
#include "relay_player.h"

namespace postwick::fuzz {
namespace {

using accounts::Security;
using accounts::ServerAddress;
using accounts::ServerLookup;

std::string_view trimBlanks(std::string_view text, std::string_view blanks = " \t") {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

struct SmtpRules {
    using Relay = relay::SmtpRelay;

    // Senders and plain user names match exactly; a login line is decoded as the accounts
    // file decodes it, blanks and line end around it ignored.
    class Directory final : public accounts::AccountDirectory {
      public:
        Directory(Lookups lookups, LookupSeen seen) : lookups_(lookups), seen_(std::move(seen)) {}

        ServerLookup popServer(std::string_view) const override {
            broken("an SMTP relay asks for SMTP servers only");
        }
        ServerLookup smtpServerForSender(std::string_view address) const override {
            return find(senders_, address);
        }
        ServerLookup smtpServerForLogin(std::string_view base64Line) const override {
            const auto name = accounts::base64Decode(trimBlanks(base64Line, " \t\r\n"));
            if (!name) return find(nobody_, {});  // counted all the same
            return find(users_, *name);
        }
        ServerLookup smtpServerForUser(std::string_view userName) const override {
            return find(users_, userName);
        }

      private:
        using Map = std::map<std::string, ServerAddress, std::less<>>;

        std::optional<ServerAddress> find(const Map& map, std::string_view key) const {
            std::optional<ServerAddress> found;
            if (lookupFinds(lookups_, ++count_)) {
                const auto it = map.find(key);
                if (it != map.end()) found = it->second;
            }
            seen_(found);
            return found;
        }

        const Map senders_ = {
            {"ann@example.org", {"mx.sender.example", 25}},
            {"", {"bounces.example", 25}},
            {"tess@example.org", {"smtp.tls.example", 587, Security::startTls}},
            {"ivy@example.org", {"smtps.example", 465, Security::implicitTls}},
        };
        const Map users_ = {
            {"ann", {"mail.plain.example", 587}},
            {"tess", {"smtp.tls.example", 587, Security::startTls}},
            {"ivy", {"smtps.example", 465, Security::implicitTls}},
        };
        const Map nobody_;
        Lookups lookups_;
        LookupSeen seen_;
        mutable int count_ = 0;
    };

    static std::string cleartextBeforeTls(const std::string& hostName) {
        return "EHLO " + hostName + "\r\nSTARTTLS\r\n";
    }

    // STARTTLS servers that turn the relay away before TLS, each in its own way.
    static std::vector<std::string> refusalScripts() {
        auto tess = [] {
            return ScriptWriter().client("MAIL FROM:<tess@example.org>\r\n").dialDone().serverUp();
        };
        return {
            tess().server("554 Qz7 greeting\r\n").bytes(),
            tess().server("220 Qz7\r\n").server("250 Qz7 no tls\r\n").bytes(),
            tess()
                .server("220 Qz7\r\n")
                .server("250 STARTTLS\r\n")
                .server("454 Qz7 tls\r\n")
                .bytes(),
        };
    }

    static constexpr std::string_view clientTlsCommand = "STARTTLS";
    static bool isClientTlsGoAhead(std::string_view line) { return line.starts_with("220 "); }

    static bool isServerLostReply(std::string_view reply) {
        return reply.size() > 5 && reply[0] == '4' && reply[3] == ' ' && reply.ends_with("\r\n") &&
               reply.find('\n') == reply.size() - 1;
    }

    // The relay goes on reading commands after the replay; the player checks that the
    // server gets nothing but the client's bytes from then on.
    static constexpr bool followsCommands = true;

    static void checkReplay(const Streams& s) {
        if (!s.relaying) return;
        const std::string hostName = "gateway.example";
        const std::string ehlo = "EHLO " + hostName + "\r\n";
        const std::string helo = "HELO " + hostName + "\r\n";
        const auto replay = std::string_view(s.toServer).substr(0, s.relayedAt);
        const bool hello = replay.starts_with(ehlo) || replay.starts_with(helo) ||
                           std::string_view(ehlo).starts_with(replay) ||
                           std::string_view(helo).starts_with(replay);
        check(hello, "the replay opens with HELO or EHLO");
        const auto commands = replay.substr(std::min(replay.size(), ehlo.size()));
        check(commands.empty() || commands.ends_with('\n'),
              "what the server gets after the replay begins a line");
        check(commands.empty() || startsWithNoCase(commands, "MAIL FROM:") ||
                  commands.starts_with("AUTH LOGIN\r\n") || commands.starts_with("AUTH PLAIN ") ||
                  commands.starts_with("AUTH XOAUTH2") || commands.starts_with("AUTH OAUTHBEARER"),
              "the replay is HELO/EHLO and the route's commands for the client's line");
        if (startsWithNoCase(commands, "MAIL FROM:"))
            check(commands.find('\n') == commands.size() - 1, "a sender's replay is one MAIL line");
    }

    // Twice what the relay's buffers may hold (strings grow by doubling): the held bytes
    // (64 KiB), the command reader (an AUTH line of maxSaslLine, 4 KiB of consumed slack, and
    // the held bytes again when an account is gone after the dial), the reply reader
    // (4 KiB and its slack), the identity's two copies of an AUTH line, each plus one block.
    static constexpr std::size_t heapBound =
        2 * (64 * 1024 + (relay::maxSaslLine + 4096 + 64 * 1024) + 2 * 4096 +
             2 * relay::maxSaslLine + 4 * maxBlock) +
        // after the replay: the bytes held behind DATA or a move, a command line begun, and
        // the answers owed (at most 1024, each with one of the relay's own texts)
        2 * (64 * 1024 + maxBlock + relay::maxSaslLine) + 1024 * 128 + 16 * 1024;
};

}  // namespace
}  // namespace postwick::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    postwick::fuzz::RelayHeap::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    postwick::fuzz::fuzzRelay<postwick::fuzz::SmtpRules>(data, size);
    return 0;
}
