// What a server's EHLO reply offers, as far as it changes how a client's MAIL line may be
// passed on to it or whether BDAT may, and that fitting of the line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace postwick::relay {

struct SmtpExtensions {
    bool size = false;
    bool eightBitMime = false;
    bool smtpUtf8 = false;
    bool startTls = false;
    bool chunking = false;
    std::string authMechanisms = {};  // of AUTH (or AUTH=), each followed by a blank

    bool offersAuth(std::string_view mechanism) const;

    // One line of a positive EHLO reply, its end included; the first names the server.
    void noteReplyLine(std::string_view line);
    // Whether the MAIL lines of clients pass as written: nothing would be left out. A line
    // that needs SMTPUTF8 where it is not offered is refused by the server as it would be
    // here, only in other words.
    bool takesMailLinesAsWritten() const { return size && eightBitMime; }
};

// The MAIL line as the server may take it: SIZE= and BODY=8BITMIME left out where the
// server does not offer them, everything else as the client wrote it. nullopt when the
// line needs SMTPUTF8 (the parameter, or an address beyond ASCII) and the server lacks it.
std::optional<std::string> fitMailLine(std::string_view line, const SmtpExtensions& offered);

}  // namespace postwick::relay
