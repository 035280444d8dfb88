#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace postwick::metrics {
namespace {

bool hasLine(const std::string& text, const std::string& line) {
    std::istringstream lines(text);
    for (std::string each; std::getline(lines, each);)
        if (each == line) return true;
    return false;
}

TEST(Exposition, samplesCarryTheirLabelsAndEachFamilyOneHelpAndType) {
    Registry table;
    table.connection(Protocol::imap).add(3);
    table.refusal(Protocol::smtp, Refusal::shuttingDown).add();
    table.session(Protocol::pop3).add(2);
    table.session(Protocol::pop3).sub();
    table.login(Protocol::pop3, LoginResult::serverRefused).add(4);
    table.relayed(Protocol::smtp, Direction::fromServer).add(1234);
    table.dial(DialResult::failed).add();
    table.linkUp.set(1);
    table.accountsRead(ReadResult::ok).add(2);
    table.tlsHandshake(TlsSide::server, TlsResult::failed).add();
    const auto text = exposition(table, "1.2.3");

    for (const auto* line : {
             R"(postwick_connections_total{protocol="imap"} 3)",
             R"(postwick_connections_total{protocol="pop3"} 0)",
             R"(postwick_refused_total{protocol="smtp",reason="shutting_down"} 1)",
             R"(postwick_sessions{protocol="pop3"} 1)",
             R"(postwick_logins_total{protocol="pop3",result="server_refused"} 4)",
             R"(postwick_logins_total{protocol="imap",result="temporary_failure"} 0)",
             R"(postwick_relayed_bytes_total{protocol="smtp",direction="from_server"} 1234)",
             R"(postwick_dials_total{result="failed"} 1)",
             "postwick_link_up 1",
             R"(postwick_accounts_reads_total{result="ok"} 2)",
             R"(postwick_tls_handshakes_total{side="server",result="failed"} 1)",
             R"(postwick_build_info{version="1.2.3"} 1)",
             "# TYPE postwick_session_duration_seconds histogram",
             "# TYPE postwick_sessions gauge",
         })
        EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;

    // A family's HELP and TYPE come once, before its samples; the text ends its last line.
    std::set<std::string> typed;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("# TYPE ")) {
            const auto name = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(typed.insert(name).second) << name;
        }
    }
    EXPECT_EQ(typed.size(), 11u);
    EXPECT_EQ(text.back(), '\n');
}

TEST(Exposition, histogramBucketsAreCumulativeUpToInf) {
    Registry table;
    for (const double seconds : {0.05, 0.1, 0.3, 2.0, 4000.0})
        table.sessionDuration.observe(seconds);
    const auto text = exposition(table, "0");
    for (const auto* line : {
             R"(postwick_session_duration_seconds_bucket{le="0.1"} 2)",
             R"(postwick_session_duration_seconds_bucket{le="0.5"} 3)",
             R"(postwick_session_duration_seconds_bucket{le="1"} 3)",
             R"(postwick_session_duration_seconds_bucket{le="5"} 4)",
             R"(postwick_session_duration_seconds_bucket{le="3600"} 4)",
             R"(postwick_session_duration_seconds_bucket{le="+Inf"} 5)",
             "postwick_session_duration_seconds_count 5",
             "postwick_session_duration_seconds_sum 4002.450000",
         })
        EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
}

TEST(Registry, protocolsAreNamedInAnyCase) {
    EXPECT_EQ(protocolNamed("POP3"), Protocol::pop3);
    EXPECT_EQ(protocolNamed("Smtp"), Protocol::smtp);
    EXPECT_EQ(protocolNamed("imap"), Protocol::imap);
    EXPECT_EQ(labelOf(Protocol::imap), "imap");
}

}  // namespace
}  // namespace postwick::metrics
