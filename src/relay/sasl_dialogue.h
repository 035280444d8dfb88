// The SASL exchange of a login, the same for POP3, SMTP and IMAP: which mechanisms there
// are, what the client is asked, what its answers mean. Each protocol frames the
// challenges ("+ ", "334 ", IMAP's "+ "), reads the client's lines and words the outcome;
// a new mechanism is a new entry here.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postwick::relay {

enum class SaslMechanism { plain, login, xoauth2, oauthBearer };

// Every mechanism a client may log in with, in the order they are offered.
constexpr std::array<std::string_view, 4> saslMechanismNames = {"PLAIN", "LOGIN", "XOAUTH2",
                                                                "OAUTHBEARER"};

// A client line that carries a SASL response: bearer tokens run to several KB of Base64.
constexpr std::size_t maxSaslLine = 32 * 1024;

// XOAUTH2 and OAUTHBEARER: one response, a bearer token, that only the server can check.
inline bool carriesToken(SaslMechanism mechanism) {
    return mechanism == SaslMechanism::xoauth2 || mechanism == SaslMechanism::oauthBearer;
}

// The response of XOAUTH2 or OAUTHBEARER for a token Postwick holds, in Base64.
std::string bearerResponse(SaslMechanism mechanism, std::string_view user, std::string_view token);

// The mechanism of a name, in any case; nullopt for one not offered.
std::optional<SaslMechanism> saslMechanism(std::string_view name);
std::string_view saslMechanismName(SaslMechanism mechanism);

// Where the protocols' exchanges have always differed.
struct SaslRules {
    bool cancelInitial = false;         // "*" as the initial response cancels
    bool emptyMarkerInAnswers = false;  // "=" is the empty response after a prompt too
    bool plainNeedsIdentity = false;    // PLAIN without an authentication identity is malformed
    bool loginAsksPassword = false;     // LOGIN asks for the password here, not the server
    bool decodeLoginName = false;       // LOGIN's name must be Base64 here; else the server's
};

// What a finished exchange gave.
struct SaslLogin {
    SaslMechanism mechanism = SaslMechanism::plain;
    std::string identity;  // the user, decoded (empty where LOGIN's name is not decoded)
    std::optional<std::string>
        password;                        // PLAIN's, or LOGIN's where it is asked for; never a token
    std::vector<std::string> responses;  // each as the client sent it, "=" read as empty
};

class SaslDialogue {
  public:
    enum class Step {
        prompt,     // send challenge() to the client, framed; its next line goes to answer()
        done,       // login() holds the result
        cancelled,  // the client sent "*"
        malformed,  // an answer that is not what the mechanism takes
        noUser,     // a token's exchange that names no user: nobody to route it to
    };

    SaslDialogue(SaslMechanism mechanism, const SaslRules& rules)
        : login_{mechanism, {}, {}, {}}, rules_(rules) {}

    // With the initial response, if the command carried one.
    Step start(std::optional<std::string_view> initial);
    // The client's line after a prompt, without its line end and trimmed as the protocol
    // trims its lines.
    Step answer(std::string_view response) { return take(response, false); }
    // LOGIN, once the name alone was taken (loginAsksPassword unset): the password asked
    // here after all, for a login that is checked here.
    Step askPassword() { return prompt(passwordChallenge); }

    std::string_view challenge() const { return challenge_; }
    SaslMechanism mechanism() const { return login_.mechanism; }
    const SaslLogin& login() const { return login_; }

    // The challenges of LOGIN, Base64 of "Username:" and "Password:"; PLAIN's is empty.
    static constexpr std::string_view userNameChallenge = "VXNlcm5hbWU6";
    static constexpr std::string_view passwordChallenge = "UGFzc3dvcmQ6";

  private:
    Step take(std::string_view response, bool initial);
    Step prompt(std::string_view challenge);

    SaslLogin login_;
    SaslRules rules_;
    std::string_view challenge_;
};

}  // namespace postwick::relay
