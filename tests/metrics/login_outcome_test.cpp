#include "metrics/login_outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace postwick::metrics {
namespace {

struct Case {
    const char* name;
    LoginOutcome outcome;
    std::string line;  // empty: none
};

TEST(LoginOutcome, theLineFail2banReads) {
    const std::string longReply = "-ERR " + std::string(200, 'x') + "\r\n";
    const std::vector<Case> cases = {
        {"refusedByTheServer",
         {"POP3", "ann", "192.0.2.7", LoginResult::serverRefused,
          "-ERR [AUTH] Authentication failed.\r\n"},
         "login refused for ann from 192.0.2.7 (POP3: -ERR [AUTH] Authentication failed.)"},
        {"unknownAccount",
         {"IMAP", "nobody", "2001:db8::5", LoginResult::unknownAccount, "no such account here"},
         "login refused for nobody from 2001:db8::5 (IMAP: no such account here)"},
        // A name with blanks could otherwise put another address where fail2ban reads one.
        {"blanksOfTheNameCannotMoveTheAddress",
         {"IMAP", "x from 10.9.9.9 (IMAP: y", "192.0.2.7", LoginResult::unknownAccount, "no"},
         "login refused for x\\x20from\\x2010.9.9.9\\x20(IMAP:\\x20y from 192.0.2.7 (IMAP: no)"},
        {"controlsOfNameAndReplyEscaped",
         {"SMTP", "a\nb", "192.0.2.7", LoginResult::serverRefused, "535 no\x1b[2J\r\n"},
         "login refused for a\\x0ab from 192.0.2.7 (SMTP: 535 no\\x1b[2J)"},
        {"aLongReplyIsCut",
         {"POP3", "ann", "192.0.2.7", LoginResult::serverRefused, longReply},
         "login refused for ann from 192.0.2.7 (POP3: -ERR " + std::string(115, 'x') + "...)"},
        {"routedHasNoLine", {"POP3", "ann", "192.0.2.7", LoginResult::routed, "+OK"}, ""},
        {"unreachableHasNoLine",
         {"POP3", "ann", "192.0.2.7", LoginResult::serverUnreachable, "refused"},
         ""},
        {"temporaryHasNoLine",
         {"SMTP", "ann", "192.0.2.7", LoginResult::temporaryFailure, "454 try later"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusedLoginLine(c.outcome), c.line);
    }
}

TEST(LoginOutcome, countedByProtocolAndResultWhetherOrNotALineIsWritten) {
    auto& counter = registry().login(Protocol::smtp, LoginResult::serverRefused);
    auto& routed = registry().login(Protocol::smtp, LoginResult::routed);
    const auto before = counter.value();
    const auto routedBefore = routed.value();
    std::vector<std::string> lines;
    const auto log = [&](std::string_view line) { lines.emplace_back(line); };
    reportLogin({"SMTP", "ann", "192.0.2.7", LoginResult::serverRefused, "535 no"}, log);
    reportLogin({"SMTP", "ann", "192.0.2.7", LoginResult::routed, "235 ok"}, log);
    reportLogin({"SMTP", "ann", "192.0.2.7", LoginResult::serverRefused, "535 no"}, nullptr);
    EXPECT_EQ(counter.value() - before, 2u);
    EXPECT_EQ(routed.value() - routedBefore, 1u);
    EXPECT_EQ(lines,
              std::vector<std::string>{"login refused for ann from 192.0.2.7 (SMTP: 535 no)"});
}

}  // namespace
}  // namespace postwick::metrics
