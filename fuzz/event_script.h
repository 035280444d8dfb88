// The byte format that the relay fuzz targets read, and a writer for it that the seed
// generator uses, so that both sides of the format live in one place.
//
//   input   := options event*
//   options := one byte: bit 0 dial at once; bits 1-2 how the accounts change (Lookups);
//              bits 3-5 how the second run cuts the reads (Recut); bits 6-7 TLS towards
//              the client (ClientTlsMode)
//   event   := kind byte (taken modulo eventKinds), then for the data kinds:
//              clientData, serverData:       length byte L, L bytes
//              bigClientData, bigServerData: length byte L, L bytes of pattern, count byte R:
//                                            the pattern repeated to (R + 1) * 256 bytes
//
// A truncated last event takes what is there. Events the pair could not deliver at that
// moment (server data before a connection, say) are passed over by the player.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace postwick::fuzz {

enum class EventKind : std::uint8_t {
    clientData,
    serverData,
    bigClientData,
    bigServerData,
    dialDone,         // the outside link is up: the pending inetConnect continues
    serverUp,         // connected (and, for TLS from the start, secured), or STLS/STARTTLS
                      // secured; first of all the client's own STLS/STARTTLS, if one is under way
    serverEnded,      // resolve or connect failed, the server closed, reset or timed out
    serverTlsFailed,  // the handshake failed (a certificate that does not verify)
    clientClosed,     // the client closed, or half-closed once relaying
};
inline constexpr unsigned eventKinds = 9;

// What the second lookup of an identification (after the dial) finds.
enum class Lookups : std::uint8_t {
    steady,           // the file does not change
    goneAfterFirst,   // the account is removed during the dial
    everySecondGone,  // every second lookup finds nothing
    steadyToo,
};

// TLS towards the client. The client's handshake ends at the next serverUp event; what
// the client sends meanwhile is dropped (it would go to the handshake), which keeps the
// outcome the same however the reads are cut.
enum class ClientTlsMode : std::uint8_t {
    none,             // no certificate
    offered,          // STLS and STARTTLS offered
    required,         // offered, and required first (a client not on loopback)
    securedRequired,  // TLS from the first byte, and required
};

// How the second run cuts each read, to see that no result depends on the cuts.
struct Recut {
    bool join = false;      // consecutive reads of one side become one read
    std::size_t piece = 1;  // else reads are cut into pieces of this many bytes
};

struct Options {
    bool dialAtOnce = false;
    Lookups lookups = Lookups::steady;
    Recut recut;
    ClientTlsMode clientTls = ClientTlsMode::none;
};

struct Event {
    EventKind kind;
    std::string bytes;  // the block of a data event
};

// A real read never returns more than the endpoint's scratch buffer holds.
inline constexpr std::size_t maxBlock = 64 * 1024;
// Beyond this many data bytes the rest of an input is ignored, to keep runs fast.
inline constexpr std::size_t maxInputData = 2 * 1024 * 1024;

inline bool isClientData(EventKind kind) {
    return kind == EventKind::clientData || kind == EventKind::bigClientData;
}
inline bool isServerData(EventKind kind) {
    return kind == EventKind::serverData || kind == EventKind::bigServerData;
}

inline Options readOptions(std::uint8_t byte) {
    Options options;
    options.dialAtOnce = (byte & 1) != 0;
    options.lookups = static_cast<Lookups>((byte >> 1) & 3);
    const unsigned cut = (byte >> 3) & 7;
    options.recut.join = cut == 7;
    options.recut.piece = cut + 1;
    options.clientTls = static_cast<ClientTlsMode>((byte >> 6) & 3);
    return options;
}

inline std::vector<Event> readEvents(std::string_view input) {
    std::vector<Event> events;
    std::size_t data = 0;
    std::size_t at = 0;
    auto next = [&]() -> unsigned { return at < input.size() ? std::uint8_t(input[at++]) : 0; };
    auto take = [&](std::size_t n) {
        const auto got = input.substr(at, n);
        at += got.size();
        return got;
    };
    while (at < input.size() && data <= maxInputData) {
        const auto kind = static_cast<EventKind>(next() % eventKinds);
        Event event{kind, {}};
        if (kind == EventKind::clientData || kind == EventKind::serverData) {
            event.bytes = take(next());
        } else if (kind == EventKind::bigClientData || kind == EventKind::bigServerData) {
            std::string pattern(take(next()));
            if (pattern.empty()) pattern = "x";
            const std::size_t size = (next() + 1) * std::size_t{256};
            event.kind =
                kind == EventKind::bigClientData ? EventKind::clientData : EventKind::serverData;
            // Doubling keeps the pattern's period and takes a handful of appends.
            event.bytes = pattern;
            while (event.bytes.size() < size) event.bytes += event.bytes;
            event.bytes.resize(size);
        }
        data += event.bytes.size();
        events.push_back(std::move(event));
    }
    return events;
}

// Writes inputs in the format above: what the seed corpus is made of.
class ScriptWriter {
  public:
    explicit ScriptWriter(std::uint8_t options = 0) { bytes_.push_back(char(options)); }

    // Longer texts become several reads of at most 255 bytes.
    ScriptWriter& client(std::string_view text) { return data(EventKind::clientData, text); }
    ScriptWriter& server(std::string_view text) { return data(EventKind::serverData, text); }
    ScriptWriter& bigClient(std::string_view pattern, std::uint8_t count) {
        return big(EventKind::bigClientData, pattern, count);
    }
    ScriptWriter& bigServer(std::string_view pattern, std::uint8_t count) {
        return big(EventKind::bigServerData, pattern, count);
    }
    ScriptWriter& dialDone() { return kind(EventKind::dialDone); }
    ScriptWriter& serverUp() { return kind(EventKind::serverUp); }
    ScriptWriter& serverEnded() { return kind(EventKind::serverEnded); }
    ScriptWriter& tlsFailed() { return kind(EventKind::serverTlsFailed); }
    ScriptWriter& clientClosed() { return kind(EventKind::clientClosed); }

    const std::string& bytes() const { return bytes_; }

  private:
    ScriptWriter& kind(EventKind k) {
        bytes_.push_back(char(k));
        return *this;
    }
    ScriptWriter& data(EventKind k, std::string_view text) {
        do {
            const auto read = text.substr(0, 255);
            text.remove_prefix(read.size());
            kind(k);
            bytes_.push_back(char(read.size()));
            bytes_.append(read);
        } while (!text.empty());
        return *this;
    }
    ScriptWriter& big(EventKind k, std::string_view pattern, std::uint8_t count) {
        kind(k);
        pattern = pattern.substr(0, 255);
        bytes_.push_back(char(pattern.size()));
        bytes_.append(pattern);
        bytes_.push_back(char(count));
        return *this;
    }

    std::string bytes_;
};

}  // namespace postwick::fuzz
