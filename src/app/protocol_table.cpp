#include "protocol_table.h"

#include <memory>

#include "relay/imap_relay.h"
#include "relay/pop3_relay.h"
#include "relay/smtp_relay.h"

namespace postwick::app {
namespace {

template <typename Relay>
net::ConversationFactory conversationsOf(const accounts::AccountDirectory& accounts,
                                         route::HeldLogins* held) {
    return [&accounts, held](net::PairActions& pair) {
        return std::make_unique<Relay>(pair, accounts, held);
    };
}

}  // namespace

const std::vector<ProtocolEntry>& protocols() {
    static const std::vector<ProtocolEntry> table{
        {
            .name = "POP3",
            .teardown = net::TeardownOrder::clientFirst,
            .replies =
                {
                    .refused = "-ERR access denied: this relay serves its private network only\r\n",
                    .busy = "-ERR too many connections, try again later\r\n",
                    .idle = "-ERR idle for too long, closing\r\n",
                    .slowLogin = "-ERR too long without logging in, closing\r\n",
                    .tooMany = "-ERR too many connections from your address\r\n",
                    .shuttingDown = "-ERR the relay is shutting down\r\n",
                },
            .conversations = conversationsOf<relay::Pop3Relay>,
            .port = {"pop3-port", "Port for POP3 clients (0: any free port; off)",
                     &Options::pop3Port, ""},
            .further = {{"pop3s", "pop3s-port",
                         "Port for POP3 over TLS, with --tls-cert (0: any free port; off)",
                         &Options::pop3sPort, net::ClientTls::fromFirstByte, true}},
        },
        {
            .name = "SMTP",
            .teardown = net::TeardownOrder::serverFirst,
            .replies =
                {
                    .refused =
                        "554 5.7.1 Access denied: this relay serves its private network only\r\n",
                    .busy = "421 4.3.2 Too many connections, try again later\r\n",
                    .idle = "421 4.4.2 Idle for too long, closing\r\n",
                    .slowLogin = "421 4.4.2 Too long without logging in, closing\r\n",
                    .tooMany = "421 4.7.0 Too many connections from your address\r\n",
                    .shuttingDown = "421 4.3.2 The relay is shutting down\r\n",
                },
            .conversations = conversationsOf<relay::SmtpRelay>,
            .port = {"smtp-port", "Port for SMTP clients (0: any free port; off)",
                     &Options::smtpPort, ""},
            .further =
                {
                    {"smtps", "smtps-port",
                     "Port for SMTP over TLS, with --tls-cert (0: any free port; off)",
                     &Options::smtpsPort, net::ClientTls::fromFirstByte, true},
                    // SMTP with STARTTLS.
                    {"submission", "submission-port",
                     "Port for mail submission, with STARTTLS given --tls-cert; opens without "
                     "a certificate too when given (0: any free port; off)",
                     &Options::submissionPort, net::ClientTls::onRequest, false},
                },
        },
        {
            .name = "IMAP",
            .teardown = net::TeardownOrder::clientFirst,
            .replies =
                {
                    .refused =
                        "* BYE Access denied: this relay serves its private network only\r\n",
                    .busy = "* BYE Too many connections, try again later\r\n",
                    .idle = "* BYE Idle for too long, closing\r\n",
                    .slowLogin = "* BYE Too long without logging in, closing\r\n",
                    .tooMany = "* BYE Too many connections from your address\r\n",
                    .shuttingDown = "* BYE The relay is shutting down\r\n",
                },
            .conversations = conversationsOf<relay::ImapRelay>,
            // The status line, which scripts read, stays the one of POP3 and SMTP.
            .port = {"imap-port", "Port for IMAP clients (0: any free port; off)",
                     &Options::imapPort, "imap"},
            .further = {{"imaps", "imaps-port",
                         "Port for IMAP over TLS, with --tls-cert (0: any free port; off)",
                         &Options::imapsPort, net::ClientTls::fromFirstByte, true}},
        },
    };
    return table;
}

}  // namespace postwick::app
